# One cleartext HTTP/2 GET (python3-h2) with the header fields given as
# "name: value" arguments, each sent as a field of its own (so two "cookie"
# arguments arrive as two cookie crumbs). Prints "<status> <body>"; exits 1
# when the server resets the stream or ends the connection.
import sys

from h2_exchange import Exchange

port, path = int(sys.argv[1]), sys.argv[2]
Exchange(port).request(1, [(":method", "GET"), (":path", path)] + [tuple(a.split(": ", 1)) for a in sys.argv[3:]])

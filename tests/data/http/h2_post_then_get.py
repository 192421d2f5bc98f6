# One cleartext HTTP/2 connection (python3-h2): a POST of BODY to PATH1, then a
# GET of PATH2 once the first reply is whole. Prints "<status> <body>" for each
# reply, and exits 1 when the server resets a stream or ends the connection.
# The body goes in frames as large as the server announced.
import sys

from h2_exchange import Exchange

port, path1, body, path2 = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode(), sys.argv[4]
x = Exchange(port)
x.request(1, [(":method", "POST"), (":path", path1), ("content-length", str(len(body)))], body)
x.request(3, [(":method", "GET"), (":path", path2)])

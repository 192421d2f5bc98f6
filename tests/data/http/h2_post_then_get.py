# One cleartext HTTP/2 connection (python3-h2): a POST of BODY to PATH1, then a
# GET of PATH2 once the first reply is whole. Prints "<status> <body>" for each
# reply, and exits 1 when the server resets a stream or ends the connection.
# The server's SETTINGS are awaited first, so that the body goes in frames as
# large as the server announced.
import socket
import sys

import h2.config
import h2.connection
import h2.events

port, path1, body, path2 = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode(), sys.argv[4]
s = socket.create_connection(("127.0.0.1", port), timeout=10)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
s.sendall(c.data_to_send())
while not any(isinstance(e, h2.events.RemoteSettingsChanged) for e in c.receive_data(s.recv(65535))):
    pass
s.sendall(c.data_to_send())


def exchange(stream, headers, data):
    c.send_headers(stream, headers, end_stream=not data)
    step = c.max_outbound_frame_size
    for at in range(0, len(data), step):
        c.send_data(stream, data[at:at + step], end_stream=at + step >= len(data))
    s.sendall(c.data_to_send())
    status, got = None, b""
    while True:
        chunk = s.recv(65535)
        if not chunk:
            sys.exit("connection closed")
        for e in c.receive_data(chunk):
            if isinstance(e, h2.events.ResponseReceived):
                status = dict(e.headers)[b":status"].decode()
            elif isinstance(e, h2.events.DataReceived):
                got += e.data
                c.acknowledge_received_data(e.flow_controlled_length, stream)
            elif isinstance(e, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                sys.exit("reset: %r" % e)
            elif isinstance(e, h2.events.StreamEnded) and e.stream_id == stream:
                s.sendall(c.data_to_send())
                print(status, got.decode())
                return
        s.sendall(c.data_to_send())


common = [(":scheme", "http"), (":authority", "127.0.0.1:%d" % port)]
exchange(1, [(":method", "POST"), (":path", path1)] + common + [("content-length", str(len(body)))], body)
exchange(3, [(":method", "GET"), (":path", path2)] + common, b"")

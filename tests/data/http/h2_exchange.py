# One cleartext HTTP/2 connection of python3-h2 to 127.0.0.1 for the test
# scripts beside this one: requests one after the other, each printed as
# "<status> <body>"; exits 1 when the server resets a stream or ends the
# connection.
import socket
import sys

import h2.config
import h2.connection
import h2.events


class Exchange:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.c.initiate_connection()
        self.s.sendall(self.c.data_to_send())
        # The server's SETTINGS first, so that bodies go in frames as large as it announced.
        while not any(isinstance(e, h2.events.RemoteSettingsChanged) for e in self.c.receive_data(self.s.recv(65535))):
            pass
        self.s.sendall(self.c.data_to_send())
        self.common = [(":scheme", "http"), (":authority", "127.0.0.1:%d" % port)]

    def request(self, stream, headers, data=b""):
        """headers: the method, path and fields beyond :scheme and :authority."""
        c, s = self.c, self.s
        c.send_headers(stream, headers[:2] + self.common + headers[2:], end_stream=not data)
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
                    print(status, got.decode(), flush=True)
                    return
            s.sendall(c.data_to_send())

# One cleartext HTTP/2 upload (python3-h2) that announces a content-length
# smaller than the DATA it then sends, and never ends its stream. Prints
# "reset <error code>" when the server resets the stream, "status <n>" when it
# answers instead, "no reset" when nothing comes within 5 seconds.
import socket
import sys

import h2.config
import h2.connection
import h2.events

port, path, announced, sent = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
s = socket.create_connection(("127.0.0.1", port), timeout=10)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
s.sendall(c.data_to_send())
boundary = "B"
c.send_headers(1, [(":method", "POST"), (":path", path), (":scheme", "http"),
                   (":authority", "127.0.0.1:%d" % port),
                   ("content-type", "multipart/form-data; boundary=" + boundary),
                   ("content-length", str(announced))])
payload = b"x" * sent
while payload:
    room = min(c.local_flow_control_window(1), c.max_outbound_frame_size)
    if room == 0:
        for e in c.receive_data(s.recv(65535)):
            if isinstance(e, h2.events.StreamReset):
                print("reset", int(e.error_code))
                sys.exit(0)
        s.sendall(c.data_to_send())
        continue
    c.send_data(1, payload[:room])
    payload = payload[room:]
    s.sendall(c.data_to_send())
s.settimeout(5)
while True:
    try:
        chunk = s.recv(65535)
    except socket.timeout:
        print("no reset")
        sys.exit(0)
    if not chunk:
        print("closed")
        sys.exit(0)
    for e in c.receive_data(chunk):
        if isinstance(e, h2.events.StreamReset):
            print("reset", int(e.error_code))
            sys.exit(0)
        if isinstance(e, h2.events.ResponseReceived):
            print("status", dict(e.headers)[b":status"].decode())
            sys.exit(0)
    s.sendall(c.data_to_send())

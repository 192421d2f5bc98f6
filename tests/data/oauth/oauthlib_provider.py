# An OAuth2 provider built on oauthlib's Server, served over TLS on 127.0.0.1:
# argv cert, key, client id, client secret, token lifetime (s).
# GET /authorize approves at once for user "alice" (a browser would sign in
# here) and redirects to the loopback redirect URI; POST /token exchanges codes
# (PKCE checked when the authorization asked for it) and refresh tokens, and
# grants client credentials; GET /api/me answers {"user": ...} for a valid
# bearer token ("client:<id>" for a client-credentials token).
import json, ssl, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from oauthlib.oauth2 import RequestValidator, Server

cert, key, client_id, client_secret, lifetime = sys.argv[1:6]
lock = threading.Lock()
codes, tokens, refresh = {}, {}, {}


class Client:
    def __init__(self, cid):
        self.client_id = cid


class Validator(RequestValidator):
    def validate_client_id(self, cid, request, *a, **k):
        return cid == client_id

    def validate_redirect_uri(self, cid, uri, request, *a, **k):
        return uri.startswith(('http://127.0.0.1:', 'https://127.0.0.1:'))

    def get_default_redirect_uri(self, cid, request, *a, **k):
        return None

    def validate_response_type(self, cid, response_type, client, request, *a, **k):
        return response_type == 'code'

    def validate_scopes(self, cid, scopes, client, request, *a, **k):
        return set(scopes) <= {'read', 'write', 'profile'}

    def get_default_scopes(self, cid, request, *a, **k):
        return ['read']

    def is_pkce_required(self, cid, request):
        return False

    def save_authorization_code(self, cid, code, request, *a, **k):
        with lock:
            codes[code['code']] = {'redirect_uri': request.redirect_uri, 'scopes': request.scopes,
                                   'challenge': request.code_challenge,
                                   'method': request.code_challenge_method or 'plain'}

    def client_authentication_required(self, request, *a, **k):
        return True

    def authenticate_client(self, request, *a, **k):
        if request.client_id == client_id and request.client_secret == client_secret:
            request.client = Client(client_id)
            return True
        return False

    def validate_code(self, cid, code, client, request, *a, **k):
        with lock:
            c = codes.get(code)
        if not c:
            return False
        request.user, request.scopes = 'alice', c['scopes']
        return True

    def get_code_challenge(self, code, request):
        with lock:
            return codes.get(code, {}).get('challenge')

    def get_code_challenge_method(self, code, request):
        with lock:
            return codes.get(code, {}).get('method')

    def confirm_redirect_uri(self, cid, code, redirect_uri, client, request, *a, **k):
        with lock:
            return codes.get(code, {}).get('redirect_uri') == redirect_uri

    def validate_grant_type(self, cid, grant_type, client, request, *a, **k):
        return grant_type in ('authorization_code', 'refresh_token', 'client_credentials')

    def save_bearer_token(self, token, request, *a, **k):
        with lock:
            tokens[token['access_token']] = (
                'client:' + request.client_id if request.grant_type == 'client_credentials' else 'alice')
            if 'refresh_token' in token:
                refresh[token['refresh_token']] = request.scopes

    def invalidate_authorization_code(self, cid, code, request, *a, **k):
        with lock:
            codes.pop(code, None)

    def validate_refresh_token(self, token, client, request, *a, **k):
        with lock:
            if token not in refresh:
                return False
            request.user = 'alice'
            return True

    def get_original_scopes(self, token, request, *a, **k):
        with lock:
            return refresh.get(token, [])

    def validate_bearer_token(self, token, scopes, request):
        with lock:
            request.user = tokens.get(token)
        return request.user is not None


server = Server(Validator(), token_expires_in=int(lifetime))


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def reply(self, headers, body, status):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        data = (body or '').encode()
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def uri(self):
        return 'https://127.0.0.1:%d%s' % (self.server.server_address[1], self.path)

    def do_GET(self):
        if self.path.startswith('/authorize'):
            try:
                scopes, creds = server.validate_authorization_request(self.uri(), 'GET', None, dict(self.headers))
                h, b, s = server.create_authorization_response(self.uri(), 'GET', None, dict(self.headers), scopes,
                                                               creds)
            except Exception as e:
                return self.reply({}, 'refused: %s' % e, 400)
            return self.reply(h, b, s)
        if self.path == '/api/me':
            ok, req = server.verify_request(self.uri(), 'GET', None, dict(self.headers), scopes=[])
            return self.reply({'Content-Type': 'application/json'},
                              json.dumps({'user': req.user}) if ok else '{"error":"invalid_token"}', 200 if ok else 401)
        self.reply({}, 'not found', 404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0))).decode()
        if self.path != '/token':
            return self.reply({}, 'not found', 404)
        print('token-request', 'pkce' if 'code_verifier=' in body else 'plain',
              body.split('grant_type=')[1].split('&')[0], flush=True)
        h, b, s = server.create_token_response(self.uri(), 'POST', body, dict(self.headers))
        self.reply(h, b, s)


httpd = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print('PORT %d' % httpd.server_address[1], flush=True)
httpd.serve_forever()

# Python's OAuth2 client (requests-oauthlib over oauthlib) against our OAuth2
# server: argv base URL, CA file, client id, client secret, redirect URI,
# code life in seconds. Prints "ok <step>" or "FAIL <step> <why>" per step.
import asyncio, re, ssl, sys, time
import requests, websockets
from oauthlib.oauth2 import BackendApplicationClient
from requests_oauthlib import OAuth2Session

base, ca, client_id, secret, redirect, code_life = sys.argv[1:7]
auth_url, token_url = base + '/jxo/oauth2/auth', base + '/jxo/oauth2/token'
ws_url = base.replace('https://', 'wss://') + '/chat'


def step(name, ok, why=''):
    print(('ok ' if ok else 'FAIL ') + name + ('' if ok else ' ' + str(why)), flush=True)


async def upgrade(token):
    ctx = ssl.create_default_context(cafile=ca)
    try:
        async with websockets.connect(ws_url, ssl=ctx, subprotocols=['echo'], open_timeout=10,
                                      extra_headers={'Authorization': 'Bearer ' + token}) as ws:
            await ws.send('ping')
            return await asyncio.wait_for(ws.recv(), 10)
    except Exception as e:
        return '%s %s' % (type(e).__name__, getattr(e, 'status_code', ''))


def sign_in(session, password='wonderland'):
    url, state = session.authorization_url(auth_url)
    page = requests.get(url, verify=ca, timeout=10)
    if page.status_code != 200:
        return None, page
    rid = re.search(r'name="id" value="([0-9a-f]{64})"', page.text).group(1)
    reply = requests.post(auth_url, data={'request_type': 'sign-in', 'id': rid, 'username': 'alice',
                                          'password': password}, verify=ca, allow_redirects=False, timeout=10)
    return reply, page


def refused(fn):
    try:
        fn()
        return False
    except Exception:
        return True


s = OAuth2Session(client_id, redirect_uri=redirect, scope=['read', 'write'])
reply, page = sign_in(s, password='wrong')
step('wrong-password-refused', reply is not None and reply.status_code == 404, reply and reply.status_code)
reply, page = sign_in(s)
location = reply.headers.get('Location', '')
step('signed-in', reply.status_code == 302 and location.startswith(redirect + '?code='), location[:60])
token = s.fetch_token(token_url, authorization_response=location, client_secret=secret, include_client_id=True,
                      verify=ca)
step('code-exchanged', token.get('token_type') == 'Bearer' and len(token.get('access_token', '')) == 64 and
     token.get('refresh_token') and token.get('expires_in') in (3599, 3600), token)
step('upgrade-with-token', asyncio.run(upgrade(token['access_token'])) == 'ping')
step('reused-code-refused', refused(lambda: s.fetch_token(token_url, authorization_response=location,
                                                          client_secret=secret, include_client_id=True, verify=ca)))
old = token['access_token']
new = s.refresh_token(token_url, client_id=client_id, client_secret=secret, verify=ca)
step('refreshed', new.get('access_token') not in ('', None, old), new)
step('upgrade-with-refreshed-token', asyncio.run(upgrade(new['access_token'])) == 'ping')
step('old-token-refused', asyncio.run(upgrade(old)).endswith('401'))

s2 = OAuth2Session(client_id, redirect_uri=redirect, scope=['read'])
reply, _ = sign_in(s2)
step('wrong-secret-refused', refused(lambda: s2.fetch_token(
    token_url, authorization_response=reply.headers['Location'], client_secret='not-the-secret',
    include_client_id=True, verify=ca)))

s3 = OAuth2Session(client_id, redirect_uri='https://evil.example/cb', scope=['read'])
reply, page = sign_in(s3)
step('unregistered-redirect-refused', reply is None and page.status_code == 404, page.status_code)

s4 = OAuth2Session(client_id, redirect_uri=redirect, scope=['read'])
reply, _ = sign_in(s4)
time.sleep(float(code_life) + 0.5)
step('expired-code-refused', refused(lambda: s4.fetch_token(
    token_url, authorization_response=reply.headers['Location'], client_secret=secret, include_client_id=True,
    verify=ca)))

backend = OAuth2Session(client=BackendApplicationClient(client_id=client_id))
cc = backend.fetch_token(token_url, client_id=client_id, client_secret=secret, verify=ca)
step('client-credentials', len(cc.get('access_token', '')) == 64 and 'refresh_token' not in cc, cc)
step('upgrade-with-client-credentials', asyncio.run(upgrade(cc['access_token'])) == 'ping')
step('client-credentials-wrong-secret-refused', refused(lambda: OAuth2Session(
    client=BackendApplicationClient(client_id=client_id)).fetch_token(
        token_url, client_id=client_id, client_secret='nope', verify=ca)))
step('upgrade-without-token-refused', asyncio.run(upgrade('x' * 64)).endswith('401'))

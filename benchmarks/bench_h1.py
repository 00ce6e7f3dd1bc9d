"""The HTTP/1 codec against httptools (the llhttp parser most asyncio servers
use) and h11 (the pure-Python sans-IO codec), all measured in this run.

Targets:
  receive_request_head   >= 3x httptools.HttpRequestParser, >= 30x h11
  chunked body decoding  within 2x of a plain copy of the payload bytes

Every side materialises the same fields of a request head: method, target,
keep-alive and the header fields as a list of (name, value) pairs. httptools
keeps one parser per connection (its fastest use); our codec is reused with
reset() between requests; h11 gets a fresh connection per request (it cannot
parse a second request before a response was sent).

Where a peer needs per-iteration setup that is not the operation itself (a
fresh h11 connection in the right state), the states are prepared outside the
timed loop."""

import time

from _harness import ns_per_call, report

import h11
import httptools

from _quillon import H1BodyDecoder, H1Codec, HeaderMap

BROWSER_REQUEST = (
    b"GET /wiki/Hypertext_Transfer_Protocol?action=view&section=3 HTTP/1.1\r\n"
    b"Host: en.wikipedia.org\r\n"
    b"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    b"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    b"Accept-Language: en-US,en;q=0.5\r\n"
    b"Accept-Encoding: gzip, deflate, br\r\n"
    b"Referer: https://en.wikipedia.org/wiki/Main_Page\r\n"
    b"Connection: keep-alive\r\n"
    b"Cookie: WMF-Last-Access=05-Dec-2023; GeoIP=NL:NH:Amsterdam:52.37:4.89:v4; enwikiwmE-sessionTickLastTickTime=1701790000\r\n"
    b"Upgrade-Insecure-Requests: 1\r\n"
    b"Sec-Fetch-Dest: document\r\n"
    b"\r\n"
)


def _big_request():
    lines = [b"POST /api/v2/orders/12345/items?expand=true&limit=50 HTTP/1.1\r\n", b"Host: api.example.com\r\n"]
    lines += [b"X-Custom-Header-%02d: value-%02d-abcdefghijklmnopqrstuvwxyz\r\n" % (i, i) for i in range(34)]
    lines += [
        b"Content-Type: application/json\r\n",
        b"Content-Length: 0\r\n",
        b"Authorization: Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig\r\n",
        b"Accept: application/json\r\n",
        b"User-Agent: python-requests/2.31.0\r\n",
        b"\r\n",
    ]
    return b"".join(lines)


BIG_REQUEST = _big_request()
assert BROWSER_REQUEST.count(b"\r\n") - 2 == 10 and BIG_REQUEST.count(b"\r\n") - 2 == 40

RESPONSE_HEADERS = [
    ("content-type", "text/html; charset=utf-8"),
    ("cache-control", "private, max-age=0"),
    ("server", "quillon"),
    ("x-content-type-options", "nosniff"),
    ("set-cookie", "session=8d3f0b2a; Path=/; HttpOnly"),
]

BODY_SIZE = 1 << 20
CHUNK = 16 << 10


def best_prepared_ns(prepare, op, batch=200, repeat=7):
    """Best-of-`repeat` ns per op(state) over batches of prepared states."""
    best = float("inf")
    for _ in range(repeat):
        states = [prepare() for _ in range(batch)]
        t0 = time.perf_counter_ns()
        for s in states:
            op(s)
        best = min(best, (time.perf_counter_ns() - t0) / batch)
    return best


# --- request heads -----------------------------------------------------------


def ours_request_head():
    codec = H1Codec()

    def parse(data):
        head = codec.receive_request_head(data)
        fields = (head.method, head.target, head.keep_alive, head.headers.raw_items())
        codec.reset()
        return fields

    return parse


def fields_only(data):
    """Our side minus the parse: the same calls on a head parsed beforehand.
    No parser, however fast, can make a row cheaper than this."""
    codec = H1Codec()
    parsed = codec.receive_request_head(data)
    codec.reset()

    def fields(_data):
        head = parsed
        out = (head.method, head.target, head.keep_alive, head.headers.raw_items())
        codec.reset()
        return out

    return fields


class _Collect:
    __slots__ = ("url", "headers", "method", "keep_alive", "done")

    def __init__(self):
        self.headers = []
        self.done = False

    def on_url(self, url):
        self.url = url

    def on_header(self, name, value):
        self.headers.append((name, value))

    def on_message_complete(self):
        self.done = True


def httptools_request_head():
    proto = _Collect()
    parser = httptools.HttpRequestParser(proto)

    def parse(data):
        proto.headers = []
        parser.feed_data(data)
        return parser.get_method(), proto.url, parser.should_keep_alive(), proto.headers

    return parse


def h11_request_head(data):
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    ev = conn.next_event()
    return ev.method, ev.target, list(ev.headers)


def check_same_head(data):
    method, target, keep_alive, items = ours_request_head()(data)
    p_method, p_url, p_keep_alive, p_items = httptools_request_head()(data)
    assert (method.encode(), target.encode(), keep_alive) == (p_method, p_url, p_keep_alive)
    assert [(n, v) for n, v in items] == [(n.lower(), v) for n, v in p_items]
    h_method, h_target, h_items = h11_request_head(data)
    assert [(n, v) for n, v in items] == h_items and (h_method, h_target) == (p_method, p_url)


# --- response heads ----------------------------------------------------------

REQUEST_FOR_RESPONSE = b"GET / HTTP/1.1\r\nHost: example.org\r\n\r\n"
BODY_LEN = 13


def h11_ready_server():
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(REQUEST_FOR_RESPONSE)
    conn.next_event()  # Request
    conn.next_event()  # EndOfMessage
    return conn


# --- chunked bodies ----------------------------------------------------------


def chunked_wire():
    body = bytes(range(256)) * (BODY_SIZE // 256)
    frames = [b"%x\r\n%s\r\n" % (CHUNK, body[i : i + CHUNK]) for i in range(0, BODY_SIZE, CHUNK)]
    frames[-1] += b"0\r\n\r\n"
    return body, frames


def ours_decode(pieces):
    dec = H1BodyDecoder("chunked")
    out = []
    for p in pieces:
        dec.feed(p)
        while (c := dec.decode()) is not None:
            out.append(c)
    assert dec.is_complete
    return out


CHUNKED_HEAD = b"POST /upload HTTP/1.1\r\nHost: example.org\r\nTransfer-Encoding: chunked\r\n\r\n"


def h11_body_ready():
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(CHUNKED_HEAD)
    conn.next_event()
    return conn


def h11_decode(conn, pieces):
    out = []
    for p in pieces:
        conn.receive_data(p)
        while True:
            ev = conn.next_event()
            if type(ev) is h11.Data:
                out.append(ev.data)
            elif ev is h11.NEED_DATA or type(ev) is h11.EndOfMessage:
                break
    return out


def main():
    rows = []
    for name, data in (("10 headers", BROWSER_REQUEST), ("40 headers", BIG_REQUEST)):
        check_same_head(data)
        ours, peer, floor = ours_request_head(), httptools_request_head(), fields_only(data)
        rows.append(
            (
                f"receive_request_head, {name}",
                ns_per_call(lambda: ours(data)),
                {
                    "httptools": ns_per_call(lambda: peer(data)),
                    "h11": ns_per_call(lambda: h11_request_head(data)),
                    "fields only": ns_per_call(lambda: floor(data)),
                },
            )
        )
    report("H1Codec.receive_request_head (targets: >= 3x httptools, >= 30x h11)", rows)
    print("  (fields only: the same field reads and raw_items() on a head parsed beforehand, the floor of a row)")

    codec = H1Codec()
    headers = HeaderMap(RESPONSE_HEADERS)

    def ours_response():
        out = codec.serialize_response(200, headers, content_length=BODY_LEN)
        codec.reset()
        return out

    # Ours adds Content-Length and Date itself; h11 is given both.
    h11_headers = RESPONSE_HEADERS + [("content-length", str(BODY_LEN)), ("date", "Tue, 05 Dec 2023 10:00:00 GMT")]
    sample = h11_ready_server().send(h11.Response(status_code=200, headers=h11_headers))
    assert ours_response().count(b"\r\n") == sample.count(b"\r\n")
    rows = [
        (
            "serialize_response, 5 headers",
            ns_per_call(ours_response),
            {"h11": best_prepared_ns(h11_ready_server, lambda c: c.send(h11.Response(status_code=200, headers=h11_headers)))},
        )
    ]
    report("H1Codec.serialize_response", rows)

    body, frames = chunked_wire()
    reads = b"".join(frames)
    reads = [reads[i : i + CHUNK] for i in range(0, len(reads), CHUNK)]
    assert b"".join(ours_decode(frames)) == body and b"".join(ours_decode(reads)) == body
    assert b"".join(h11_decode(h11_body_ready(), frames)) == body
    view = memoryview(body)

    # The floor: every payload byte copied once into a new bytes object, in
    # the same 16 KiB pieces the decoder hands out.
    def plain_copy():
        return [bytes(view[i : i + CHUNK]) for i in range(0, BODY_SIZE, CHUNK)]

    floor = ns_per_call(plain_copy)
    rows = []
    for name, pieces in (("one frame per feed", frames), ("16 KiB reads", reads)):
        h11_ns = best_prepared_ns(h11_body_ready, lambda c: h11_decode(c, pieces), batch=5)
        ours_ns = ns_per_call(lambda: ours_decode(pieces))
        rows.append((f"1 MiB chunked, {name}", ours_ns, {"plain copy": floor, "h11": h11_ns}))
    report("H1BodyDecoder('chunked') (target: plain copy / ours >= 0.5x)", rows)


if __name__ == "__main__":
    main()

"""Checks of the COS emulator itself: its signer against known answers, its
listing pages and paging, its signature refusals and its failure modes.

Run with: /usr/bin/python3 -m pytest tests/support
"""

from __future__ import annotations

import http.client
import io
import re
import select
import signal
import subprocess
import threading
import time
import xml.etree.ElementTree as ET
from pathlib import Path
from urllib.parse import quote

import pytest

import cos_emulator as ce

BUCKET = "examplebucket-1250000000"
SECRET_ID = "AKIDexampleSecretId0123456789"
SECRET_KEY = "exampleSecretKey+/=0123456789abc"
EMULATOR = Path(__file__).with_name("cos_emulator.py")
PYTHON = "/usr/bin/python3"


# --------------------------------------------------------------------------
# The signer against published answers
# --------------------------------------------------------------------------

DOC_ID = "AKIDQjz3ltompVjBni5LitkWHFlFpwkn9U5q"
DOC_KEY = "BQYIM75p8x0iWVFSIgqEKwFprpRSVHlz"


def test_signer_upload_example():
    key_time = "1557989151;1557996351"
    headers = [
        ("Date", "Thu, 16 May 2019 06:45:51 GMT"),
        ("Host", "examplebucket-1250000000.cos.ap-beijing.myqcloud.com"),
        ("Content-Type", "text/plain"),
        ("Content-Length", "13"),
        ("Content-MD5", "mQ/fVh815F3k6TAUm8m0eg=="),
        ("x-cos-acl", "private"),
        ("x-cos-grant-read", 'uin="100000000011"'),
    ]
    assert ce.sign_key(DOC_KEY, key_time) == "eb2519b498b02ac213cb1f3d1a3d27a3b3c9bc5f"
    assert ce.canonical_pairs(headers) == (
        "content-length;content-md5;content-type;date;host;x-cos-acl;x-cos-grant-read",
        "content-length=13&content-md5=mQ%2FfVh815F3k6TAUm8m0eg%3D%3D&content-type=text%2Fplain"
        "&date=Thu%2C%2016%20May%202019%2006%3A45%3A51%20GMT"
        "&host=examplebucket-1250000000.cos.ap-beijing.myqcloud.com&x-cos-acl=private"
        "&x-cos-grant-read=uin%3D%22100000000011%22",
    )
    hs = ce.http_string("PUT", "/exampleobject(腾讯云)", None, headers)
    assert ce.string_to_sign(key_time, hs) == (
        "sha1\n1557989151;1557996351\n8b2751e77f43a0995d6e9eb9477f4b685cca4172\n")
    assert (ce.signature(DOC_KEY, key_time, "PUT", "/exampleobject(腾讯云)", None, headers)
            == "3b8851a11a569213c17ba8fa7dcf2abec6935172")


def test_signer_download_example():
    key_time = "1557989753;1557996953"
    params = [("response-content-type", "application/octet-stream"),
              ("response-cache-control", "max-age=600")]
    headers = [("Date", "Thu, 16 May 2019 06:55:53 GMT"),
               ("Host", "examplebucket-1250000000.cos.ap-beijing.myqcloud.com")]
    assert ce.sign_key(DOC_KEY, key_time) == "937914bf490e9e8c189836aad2052e4feeb35eaf"
    assert ce.canonical_pairs(params) == (
        "response-cache-control;response-content-type",
        "response-cache-control=max-age%3D600&response-content-type=application%2Foctet-stream")
    hs = ce.http_string("GET", "/exampleobject(腾讯云)", params, headers)
    assert ce.string_to_sign(key_time, hs) == (
        "sha1\n1557989753;1557996953\n54ecfe22f59d3514fdc764b87a32d8133ea611e6\n")
    auth = ce.authorization(DOC_ID, DOC_KEY, key_time, "GET", "/exampleobject(腾讯云)", params,
                            headers)
    assert auth == (
        f"q-sign-algorithm=sha1&q-ak={DOC_ID}&q-sign-time={key_time}&q-key-time={key_time}"
        "&q-header-list=date;host&q-url-param-list=response-cache-control;response-content-type"
        "&q-signature=01681b8c9d798a678e43b685a9f1bba0f6c0e012")


@pytest.mark.parametrize("params, headers, want", [
    ([("first_param", "first_value"), ("second_param", "second_value")],
     [("host", "hostname_test"), ("x-cos-meta-xx", "meta_test")],
     "7686473b75487163d6e204d3c68e5c3b74e06164"),
    ([], [("host", "hostname_test"), ("x-cos-meta-xx", "meta_test")],
     "8e196637993353bdff2466e0d34034130c9a2aca"),
    ([], [], "122c75ad3f7c230b8cc88f4f38410b9d3d347997"),
])
def test_signer_sdk_vectors(params, headers, want):
    assert ce.signature("secret_key_test", "1502493430;1502573430", "GET", "xxxx", params,
                        headers) == want


GZ_HOST = "examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com"
WEIRD = "a+b&c=d;e,f/ë~*!'()[]%?#"
TRIP = "照片/2024 旅行/"


@pytest.mark.parametrize("method, params, want_params, want_sig", [
    ("HEAD", [], "", "05c417800820b40412db0676da2074b350103721"),
    ("GET", [("prefix", "photo/"), ("max-keys", "1000")],
     "max-keys=1000&prefix=photo%2F", "15ee400b2eee2a1ff92f1d70be536943968645a3"),
    ("GET", [("prefix", "photo/"), ("max-keys", "1000"),
             ("marker", "photo/2024/05/img_001000.jpg")],
     "marker=photo%2F2024%2F05%2Fimg_001000.jpg&max-keys=1000&prefix=photo%2F",
     "2e5a3d32d0768d67e0086a5054b66278614a4f7f"),
    ("GET", [("prefix", "photo/"), ("max-keys", "1")],
     "max-keys=1&prefix=photo%2F", "6f532319450a9d263ab49af133d2ff227e8a07fd"),
    ("GET", [("prefix", TRIP), ("delimiter", ""), ("marker", ""), ("max-keys", "1000"),
             ("encoding-type", "url")],
     "delimiter=&encoding-type=url&marker=&max-keys=1000"
     "&prefix=%E7%85%A7%E7%89%87%2F2024%20%E6%97%85%E8%A1%8C%2F",
     "161a4c521eb1f5efe796727b0b92d539bda55242"),
    ("GET", [("prefix", TRIP), ("delimiter", ""), ("marker", TRIP + "IMG 0001 (1).jpg"),
             ("max-keys", "1"), ("encoding-type", "url")],
     "delimiter=&encoding-type=url"
     "&marker=%E7%85%A7%E7%89%87%2F2024%20%E6%97%85%E8%A1%8C%2FIMG%200001%20%281%29.jpg"
     "&max-keys=1&prefix=%E7%85%A7%E7%89%87%2F2024%20%E6%97%85%E8%A1%8C%2F",
     "097f0a6bc412c74247d95b42929575842b02d21e"),
    ("GET", [("prefix", WEIRD), ("marker", WEIRD + "/z 1+2=3"), ("delimiter", ""),
             ("max-keys", "1000"), ("encoding-type", "url")],
     "delimiter=&encoding-type=url"
     "&marker=a%2Bb%26c%3Dd%3Be%2Cf%2F%C3%AB~%2A%21%27%28%29%5B%5D%25%3F%23%2Fz%201%2B2%3D3"
     "&max-keys=1000&prefix=a%2Bb%26c%3Dd%3Be%2Cf%2F%C3%AB~%2A%21%27%28%29%5B%5D%25%3F%23",
     "fe72e2828f13dd643a74634ac51f37267bc2ba08"),
])
def test_signer_listing_vectors(method, params, want_params, want_sig):
    key_time = "1699999940;1700010000"
    assert ce.sign_key(SECRET_KEY, key_time) == "3842815bc9fb5e6eb49f01c49afadc44f23c8518"
    assert ce.canonical_pairs(params)[1] == want_params
    assert ce.signature(SECRET_KEY, key_time, method, "/", params, [("host", GZ_HOST)]) == want_sig


def test_signer_full_strings_of_a_listing_request():
    hs = ce.http_string("GET", "/", [("prefix", "photo/"), ("max-keys", "1000")],
                        [("host", GZ_HOST)])
    assert hs == ("get\n/\nmax-keys=1000&prefix=photo%2F\nhost=" + GZ_HOST + "\n").encode()
    assert ce.string_to_sign("1699999940;1700010000", hs) == (
        "sha1\n1699999940;1700010000\n3cf8f766bb479be377844da9f5a5ae5932ef52c9\n")


def test_encoding_lowercases_names_but_not_values():
    assert ce.canonical_pairs([("imageMogr2/thumbnail/500x", "")]) == (
        "imagemogr2%2fthumbnail%2f500x", "imagemogr2%2fthumbnail%2f500x=")
    assert ce.canonical_pairs([("a", "/x Y")])[1] == "a=%2Fx%20Y"


# --------------------------------------------------------------------------
# A small client of our own
# --------------------------------------------------------------------------


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def error_code(self):
        return ET.fromstring(self.body).findtext("Code")

    def xml(self):
        return ET.fromstring(self.body)


def enc_query(params) -> str:
    return "&".join(f"{quote(ce._to_bytes(n), safe='')}={quote(ce._to_bytes(v), safe='')}"
                    for n, v in params)


def cos_call(emu, method="GET", params=(), *, query=None, secret_id=SECRET_ID,
             secret_key=SECRET_KEY, key_time=None, signed_params=None, signed_headers=None,
             extra_headers=(), auth=None, path="/", timeout=10.0) -> Answer:
    """Sends one request; by default signed as a careful client would sign it."""
    host = f"127.0.0.1:{emu.port}"
    if key_time is None:
        now = int(time.time())
        key_time = f"{now - 60};{now + 3600}"
    headers = [("Host", host), *extra_headers]
    if auth is None:
        auth = ce.authorization(secret_id, secret_key, key_time, method, path,
                                params if signed_params is None else signed_params,
                                [("host", host)] if signed_headers is None else signed_headers)
    if auth is not False:
        headers.append(("Authorization", auth))
    target = quote(path) + ("?" + (enc_query(params) if query is None else query)
                            if params or query else "")
    conn = http.client.HTTPConnection("127.0.0.1", emu.port, timeout=timeout)
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        for name, value in headers:
            conn.putheader(name, value)
        conn.endheaders()
        resp = conn.getresponse()
        return Answer(resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read())
    finally:
        conn.close()


def list_all(emu, prefix="photo/", max_keys="1000", use_next_marker=True):
    """Pages through the listing; gives (keys, markers sent)."""
    keys, markers, marker = [], [], ""
    for _ in range(10_000):
        params = [("prefix", prefix), ("max-keys", max_keys)]
        if marker:
            params.append(("marker", marker))
        markers.append(marker)
        answer = cos_call(emu, "GET", params)
        assert answer.status == 200, answer.body
        root = answer.xml()
        page = [c.findtext("Key") for c in root.findall("Contents")]
        keys += page
        if root.findtext("IsTruncated") != "true":
            assert root.find("NextMarker") is None
            return keys, markers
        next_marker = root.findtext("NextMarker")
        if use_next_marker:
            marker = next_marker
        else:
            assert next_marker is None
            if not page:
                raise RuntimeError("truncated page without keys")
            marker = page[-1]
    raise AssertionError("listing does not end")


@pytest.fixture
def emu():
    with ce.CosEmulator(BUCKET, SECRET_ID, SECRET_KEY) as e:
        yield e


def objs(*keys, size=1, lm="2024-05-01T12:00:00.000Z"):
    return [(k, size, lm) for k in keys]


# --------------------------------------------------------------------------
# Answers and pages
# --------------------------------------------------------------------------


def test_head_bucket_answer(emu):
    answer = cos_call(emu, "HEAD")
    assert answer.status == 200
    assert answer.body == b""
    assert answer.headers["content-type"] == "application/xml"
    assert answer.headers["content-length"] == "0"
    assert answer.headers["server"] == "tencent-cos"
    assert answer.headers["x-cos-request-id"]
    assert answer.headers["x-cos-bucket-region"] == "ap-guangzhou"
    rec = emu.requests[-1]
    assert (rec.method, rec.path, rec.query, rec.status) == ("HEAD", "/", {}, 200)
    assert rec.headers["host"] == f"127.0.0.1:{emu.port}"


def test_page_shape_and_escaping(emu):
    emu.set_objects([
        ("photo/a&b<c>\"d'.jpg", 20, "2020-12-08T12:05:00.000Z"),
        ("photo/z.jpg", 5_000_000_000, "not-a-date"),
        ("other/x.jpg", 1, "2020-12-08T12:05:00.000Z"),
    ])
    answer = cos_call(emu, "GET", [("prefix", "photo/"), ("max-keys", "1")])
    assert answer.status == 200
    etag = ce.make_object(("photo/a&b<c>\"d'.jpg", 20, "")).etag
    assert answer.body.decode() == (
        "<?xml version='1.0' encoding='utf-8' ?>\n"
        "<ListBucketResult>\n"
        "\t<Name>examplebucket-1250000000</Name>\n"
        "\t<Prefix>photo/</Prefix>\n"
        "\t<Marker/>\n"
        "\t<MaxKeys>1</MaxKeys>\n"
        "\t<IsTruncated>true</IsTruncated>\n"
        "\t<NextMarker>photo/a&amp;b&lt;c&gt;&quot;d&apos;.jpg</NextMarker>\n"
        "\t<Contents>\n"
        "\t\t<Key>photo/a&amp;b&lt;c&gt;&quot;d&apos;.jpg</Key>\n"
        "\t\t<LastModified>2020-12-08T12:05:00.000Z</LastModified>\n"
        f"\t\t<ETag>&quot;{etag}&quot;</ETag>\n"
        "\t\t<Size>20</Size>\n"
        "\t\t<Owner>\n"
        "\t\t\t<ID>1250000000</ID>\n"
        "\t\t\t<DisplayName>1250000000</DisplayName>\n"
        "\t\t</Owner>\n"
        "\t\t<StorageClass>STANDARD</StorageClass>\n"
        "\t</Contents>\n"
        "</ListBucketResult>")
    assert answer.headers["content-type"] == "application/xml"

    # the follow-up page: marker strictly after, last page has no NextMarker
    answer = cos_call(emu, "GET", [("prefix", "photo/"), ("max-keys", "1"),
                                   ("marker", "photo/a&b<c>\"d'.jpg")])
    root = answer.xml()
    assert root.findtext("Marker") == "photo/a&b<c>\"d'.jpg"
    assert root.findtext("IsTruncated") == "false"
    assert root.find("NextMarker") is None
    [item] = root.findall("Contents")
    assert (item.findtext("Key"), item.findtext("Size"), item.findtext("LastModified")) == (
        "photo/z.jpg", "5000000000", "not-a-date")
    assert emu.requests[-1].query == {"prefix": "photo/", "max-keys": "1",
                                      "marker": "photo/a&b<c>\"d'.jpg"}


def test_keys_sorted_by_bytes_and_raw_bytes_sent_back(emu):
    keys = [b"photo/\xff\xfe-bad.jpg", "photo/中文 名.jpg".encode(), b"photo/Zeta.jpg",
            b"photo/apple.jpg", b"photo//double.jpg", b"photo/a\tb\nc\rd.jpg"]
    emu.set_objects(objs(*keys))
    answer = cos_call(emu, "GET", [("prefix", "photo/")])
    found = re.findall(rb"<Key>(.*?)</Key>", answer.body, re.S)
    want = sorted(k.replace(b"\r", b"&#13;") for k in keys)
    assert found == want
    assert b"<Key>photo/\xff\xfe-bad.jpg</Key>" in answer.body


def test_listing_of_an_empty_prefix(emu):
    emu.set_objects(objs("other/a.jpg"))
    root = cos_call(emu, "GET", [("prefix", "photo/"), ("max-keys", "1000")]).xml()
    assert root.findall("Contents") == []
    assert root.findtext("IsTruncated") == "false"


@pytest.mark.parametrize("count, pages", [(0, 1), (999, 1), (1000, 1), (1001, 2), (2001, 3)])
def test_paging_covers_every_key_once(emu, count, pages):
    keys = [f"photo/img_{i:05d}.jpg" for i in range(count)]
    emu.set_objects(objs(*reversed(keys), "photo", "photn/x", "photo0"))
    listed, markers = list_all(emu)
    assert listed == keys
    assert len(markers) == pages
    assert markers == [""] + [keys[1000 * i - 1] for i in range(1, pages)]


def test_max_keys_default_and_cap(emu):
    emu.set_objects(objs(*(f"k{i:05d}" for i in range(1500))))
    for params in ([], [("max-keys", "5000")]):
        root = cos_call(emu, "GET", params).xml()
        assert len(root.findall("Contents")) == 1000
        assert root.findtext("MaxKeys") == "1000"
        assert root.findtext("NextMarker") == "k00999"
    root = cos_call(emu, "GET", [("max-keys", "7"), ("marker", "k00010")]).xml()
    assert [c.findtext("Key") for c in root.findall("Contents")] == [
        f"k{i:05d}" for i in range(11, 18)]


def test_url_encoding_and_delimiter(emu):
    emu.set_objects(objs(TRIP + "IMG 0001 (1).jpg", TRIP + "子/a.jpg", TRIP + "子/b.jpg",
                         TRIP + "子z.jpg", "照片/else.jpg"))
    enc_trip = "%E7%85%A7%E7%89%87/2024%20%E6%97%85%E8%A1%8C/"
    pages, marker = [], ""
    while True:
        params = [("prefix", TRIP), ("delimiter", "/"), ("encoding-type", "url"),
                  ("max-keys", "1"), ("marker", marker)]
        root = cos_call(emu, "GET", params).xml()
        assert root.findtext("EncodingType") == "url"
        assert root.findtext("Prefix") == enc_trip
        assert root.findtext("Delimiter") == "/"
        pages.append(([c.findtext("Key") for c in root.findall("Contents")],
                      [p.findtext("Prefix") for p in root.findall("CommonPrefixes")],
                      root.findtext("NextMarker")))
        if root.findtext("IsTruncated") != "true":
            break
        marker = bytes(ce.unquote_to_bytes(root.findtext("NextMarker"))).decode()
    assert pages == [
        ([enc_trip + "IMG%200001%20%281%29.jpg"], [], enc_trip + "IMG%200001%20%281%29.jpg"),
        ([], [enc_trip + "%E5%AD%90/"], enc_trip + "%E5%AD%90/"),
        ([enc_trip + "%E5%AD%90z.jpg"], [], None),
    ]


def test_plus_in_query_decodes_to_space(emu):
    emu.set_objects(objs("a b/1.jpg", "a+b/2.jpg"))
    signed = [("prefix", "a b/")]
    answer = cos_call(emu, "GET", signed, query="prefix=a+b%2F", signed_params=signed)
    assert answer.status == 200
    assert [c.findtext("Key") for c in answer.xml().findall("Contents")] == ["a b/1.jpg"]
    signed = [("prefix", "a+b/")]
    answer = cos_call(emu, "GET", signed, query="prefix=a%2Bb%2F", signed_params=signed)
    assert [c.findtext("Key") for c in answer.xml().findall("Contents")] == ["a+b/2.jpg"]


def test_weird_prefix_and_marker_round_trip(emu):
    keys = [f"{WEIRD}/z {i}+2=3.jpg" for i in range(5)]
    emu.set_objects(objs(*keys, "a+b&c.jpg"))
    listed, markers = list_all(emu, prefix=WEIRD, max_keys="2")
    assert listed == keys
    assert markers == ["", keys[1], keys[3]]


def test_prerendered_pages_match_rendered_ones():
    objects = ce.generate_objects(2500) + [ce.make_object(("zzz/other.jpg", 1, "x"))]
    with ce.CosEmulator(BUCKET, SECRET_ID, SECRET_KEY, objects) as plain, \
            ce.CosEmulator(BUCKET, SECRET_ID, SECRET_KEY, objects) as fast:
        assert fast.prerender("photo/") == 3
        marker = ""
        for _ in range(3):
            params = [("prefix", "photo/"), ("max-keys", "1000")] + (
                [("marker", marker)] if marker else [])
            a, b = cos_call(plain, "GET", params), cos_call(fast, "GET", params)
            assert a.body == b.body
            marker = a.xml().findtext("NextMarker")
        assert marker is None
        assert (fast.prerender(""), fast.prerender("photo/2019/")) == (3, 1)


def test_generated_objects_are_deterministic_and_varied():
    first, again = ce.generate_objects(300), ce.generate_objects(300)
    assert first == again
    assert all(re.fullmatch(rb"photo/20\d\d/\d\d/img_\d{7}\.[a-z0-9]+", o.key) for o in first)
    assert all(re.fullmatch(rb"20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", o.last_modified)
               for o in first)
    assert all(o.key[6:13] == o.last_modified[:4] + b"/" + o.last_modified[5:7] for o in first)
    assert len({o.size for o in first}) > 250
    assert len({o.last_modified[:7] for o in first}) > 30
    assert len({o.key.rsplit(b".", 1)[1] for o in first}) >= 5


# --------------------------------------------------------------------------
# Signature refusals
# --------------------------------------------------------------------------

NOW = int(time.time())


def _auth_with(**fields):
    """An Authorization value for GET / ?prefix=photo/ with some fields replaced."""

    def build(emu):
        host = f"127.0.0.1:{emu.port}"
        key_time = f"{int(time.time()) - 60};{int(time.time()) + 3600}"
        value = ce.authorization(SECRET_ID, SECRET_KEY, key_time, "GET", "/",
                                 [("prefix", "photo/")], [("host", host)])
        parts = dict(p.split("=", 1) for p in value.split("&"))
        for name, new in fields.items():
            name = name.replace("_", "-")
            if new is None:
                del parts[name]
            else:
                parts[name] = new
        return "&".join(f"{k}={v}" for k, v in parts.items())

    return build


@pytest.mark.parametrize("case, kwargs, code", [
    ("unsigned", dict(auth=False), "AccessDenied"),
    ("garbage", dict(auth="Bearer xyz"), "AccessDenied"),
    ("no signature field", dict(auth=_auth_with(q_signature=None)), "AccessDenied"),
    ("md5 algorithm", dict(auth=_auth_with(q_sign_algorithm="md5")), "AccessDenied"),
    ("unknown id", dict(secret_id="AKIDsomebodyElse0000000000"), "InvalidAccessKeyId"),
    ("wrong key", dict(secret_key=SECRET_KEY[:-1] + "d"), "SignatureDoesNotMatch"),
    ("expired", dict(key_time=f"{NOW - 7200};{NOW - 3600}"), "AccessDenied"),
    ("not yet valid", dict(key_time=f"{NOW + 3600};{NOW + 7200}"), "AccessDenied"),
    ("sign-time differs", dict(auth=_auth_with(q_sign_time=f"{NOW};{NOW + 10}")),
     "AccessDenied"),
    ("host not signed", dict(signed_headers=[]), "SignatureDoesNotMatch"),
    ("signed header not sent", dict(signed_headers=[("host", "h"), ("x-cos-acl", "private")]),
     "SignatureDoesNotMatch"),
    ("sent parameter not signed", dict(signed_params=[]), "SignatureDoesNotMatch"),
    ("signed parameter not sent",
     dict(signed_params=[("prefix", "photo/"), ("max-keys", "1000")]), "SignatureDoesNotMatch"),
    ("host signed without port", dict(signed_headers=[("host", "127.0.0.1")]),
     "SignatureDoesNotMatch"),
    ("value encoded twice", dict(signed_params=[("prefix", "photo%2F")]),
     "SignatureDoesNotMatch"),
    ("unsorted list", dict(auth=_auth_with(q_url_param_list="prefix;max-keys")),
     "SignatureDoesNotMatch"),
    ("upper-case list", dict(auth=_auth_with(q_header_list="Host")), "SignatureDoesNotMatch"),
    ("bad signature", dict(auth=_auth_with(q_signature="0" * 40)), "SignatureDoesNotMatch"),
])
def test_signature_refusals(emu, case, kwargs, code):
    emu.set_objects(objs("photo/a.jpg"))
    if callable(kwargs.get("auth")):
        kwargs = dict(kwargs, auth=kwargs["auth"](emu))
    answer = cos_call(emu, "GET", [("prefix", "photo/")], **kwargs)
    assert answer.status == 403, case
    assert answer.error_code() == code
    root = answer.xml()
    assert [e.tag for e in root] == ["Code", "Message", "Resource", "RequestId", "TraceId"]
    assert root.findtext("RequestId") == answer.headers["x-cos-request-id"]
    if case in ("expired", "not yet valid"):
        assert root.findtext("Message") == "Request has expired"
    assert emu.requests[-1].status == 403
    # HEAD is refused the same way, without a body
    if case not in ("sent parameter not signed", "signed parameter not sent", "value encoded twice",
                    "unsorted list"):
        head = cos_call(emu, "HEAD", **{k: v for k, v in kwargs.items()
                                        if k not in ("signed_params",)})
        assert (head.status, head.body) == (403, b"")


def test_signed_extra_headers_and_raw_byte_parameters_accepted(emu):
    emu.set_objects(objs(b"photo/\xff.jpg", b"photo/\xfe.jpg"))
    host = f"127.0.0.1:{emu.port}"
    answer = cos_call(emu, "GET", [("prefix", b"photo/"), ("marker", b"photo/\xfe.jpg")],
                      extra_headers=[("Content-Length", "0"), ("x-cos-meta-a", "B c")],
                      signed_headers=[("host", host), ("content-length", "0"),
                                      ("x-cos-meta-a", "B c")])
    assert answer.status == 200, answer.body
    assert re.findall(rb"<Key>(.*?)</Key>", answer.body) == [b"photo/\xff.jpg"]
    assert emu.requests[-1].query["marker"] == "photo/\udcfe.jpg"


# --------------------------------------------------------------------------
# Modes
# --------------------------------------------------------------------------


@pytest.mark.parametrize("mode, head, get, get_code", [
    ("normal", 200, 200, None),
    ("deny-list", 200, 403, "AccessDenied"),
    ("deny-head", 403, 200, None),
    ("no-bucket", 404, 404, "NoSuchBucket"),
])
def test_status_modes(emu, mode, head, get, get_code):
    emu.set_objects(objs("photo/a.jpg"))
    emu.mode = mode
    answer = cos_call(emu, "HEAD")
    assert (answer.status, answer.body) == (head, b"")
    answer = cos_call(emu, "GET", [("prefix", "photo/"), ("max-keys", "1")])
    assert answer.status == get
    if get_code:
        assert answer.error_code() == get_code
    else:
        assert answer.xml().findtext("Contents/Key") == "photo/a.jpg"


def test_no_bucket_answers_even_unsigned_requests(emu):
    emu.mode = "no-bucket"
    assert cos_call(emu, "GET", auth=False).error_code() == "NoSuchBucket"


def test_not_xml_mode(emu):
    emu.mode = "not-xml"
    answer = cos_call(emu, "GET", [("prefix", "photo/")])
    assert answer.status == 200
    with pytest.raises(ET.ParseError):
        ET.fromstring(answer.body)
    assert cos_call(emu, "HEAD").status == 200


def test_truncated_without_marker_continues_after_last_key(emu):
    keys = [f"photo/{i:04d}.jpg" for i in range(2500)]
    emu.set_objects(objs(*keys))
    emu.mode = "truncated-no-marker"
    listed, markers = list_all(emu, use_next_marker=False)
    assert listed == keys
    assert markers == ["", keys[999], keys[1999]]


@pytest.mark.parametrize("count", [0, 3, 1000])
def test_truncated_empty_ends_in_a_page_without_keys(emu, count):
    emu.set_objects(objs(*(f"photo/{i:04d}.jpg" for i in range(count))))
    emu.mode = "truncated-empty"
    with pytest.raises(RuntimeError, match="truncated page without keys"):
        list_all(emu, use_next_marker=False)
    last = cos_call(emu, "GET", [("prefix", "photo/"), ("marker", "photo/9999.jpg")]).xml()
    assert last.findtext("IsTruncated") == "true"
    assert last.find("NextMarker") is None and last.find("Contents") is None


def test_slow_mode_answers_after_delay(emu):
    emu.mode, emu.delay = "slow", 1.0
    started = time.monotonic()
    assert cos_call(emu, "HEAD").status == 200
    assert time.monotonic() - started >= 0.9


@pytest.mark.parametrize("mode", ["hang", "slow"])
def test_stop_does_not_hang_while_requests_wait(mode):
    emu = ce.CosEmulator(BUCKET, SECRET_ID, SECRET_KEY, mode=mode, delay=3600).start()
    outcome = []

    def client():
        try:
            outcome.append(cos_call(emu, "GET", timeout=60).status)
        except (OSError, http.client.HTTPException) as err:
            outcome.append(type(err).__name__)

    t = threading.Thread(target=client, daemon=True)
    t.start()
    deadline = time.monotonic() + 10
    while not emu.requests and time.monotonic() < deadline:
        time.sleep(0.02)
    assert emu.requests and emu.requests[0].status is None
    time.sleep(0.2)
    assert t.is_alive(), "answered although it should wait"
    started = time.monotonic()
    emu.stop()
    assert time.monotonic() - started < 5
    t.join(timeout=10)
    assert outcome and outcome[0] != 200


# --------------------------------------------------------------------------
# The command-line server
# --------------------------------------------------------------------------


def _start_cli(*args):
    proc = subprocess.Popen(
        [PYTHON, str(EMULATOR), "--bucket", BUCKET, "--secret-id", SECRET_ID,
         "--secret-key", SECRET_KEY, *args],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ready, _, _ = select.select([proc.stdout], [], [], 120)
    if not ready:
        proc.kill()
        proc.wait()
        pytest.fail("emulator did not announce its port")
    line = proc.stdout.readline().decode()
    match = re.fullmatch(r"PORT (\d+)\n", line)
    if not match:
        proc.kill()
        proc.wait()
        pytest.fail(f"unexpected first line {line!r}: {proc.stderr.read()!r}")
    return proc, int(match.group(1))


class _Port:
    def __init__(self, port):
        self.port = port


@pytest.mark.parametrize("source", ["generated", "file"])
def test_cli_serves_until_sigterm(tmp_path, source):
    if source == "generated":
        args, want = ["--objects", "2345"], [o.key.decode() for o in ce.generate_objects(2345)]
        want.sort()
    else:
        listing = tmp_path / "objects.json"
        listing.write_text('[{"key": "photo/b.jpg", "size": 3, "last_modified": "x"},'
                           ' {"key_hex": "70686f746f2f612e6a7067", "size": 1}]')
        args, want = ["--objects-file", str(listing)], ["photo/a.jpg", "photo/b.jpg"]
    proc, port = _start_cli(*args)
    try:
        listed, _ = list_all(_Port(port))
        assert listed == want
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def test_cli_mode_flag(tmp_path):
    proc, port = _start_cli("--objects", "3", "--mode", "deny-list")
    try:
        assert cos_call(_Port(port), "HEAD").status == 200
        assert cos_call(_Port(port), "GET").error_code() == "AccessDenied"
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


# --------------------------------------------------------------------------
# Objects: bytes, thumbnails, private buckets
# --------------------------------------------------------------------------


def _png(width, height):
    from PIL import Image
    buf = io.BytesIO()
    Image.new("RGB", (width, height), (10, 120, 200)).save(buf, "PNG")
    return buf.getvalue()


def _get_object(emu, key, query=""):
    conn = http.client.HTTPConnection("127.0.0.1", emu.port, timeout=10)
    try:
        conn.request("GET", quote("/" + key) + (("?" + query) if query else ""))
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type"), resp.read()
    finally:
        conn.close()


def _signed_query(emu, key, image_query=""):
    now = int(time.time())
    key_time = f"{now - 60};{now + 3600}"
    params = [(image_query, "")] if image_query else []
    auth = ce.authorization(SECRET_ID, SECRET_KEY, key_time, "GET", "/" + key, params,
                            [("host", f"127.0.0.1:{emu.port}")])
    fields = "&".join(f"{n}={quote(v, safe='')}" for n, _, v in
                      (p.partition("=") for p in auth.split("&")))
    return (image_query + "&" if image_query else "") + fields


@pytest.mark.parametrize("private", [False, True])
def test_objects_served_public_or_only_signed(private):
    pytest.importorskip("PIL")
    data = _png(800, 600)
    key = "photo/旅行/a b.png"
    with ce.CosEmulator(BUCKET, SECRET_ID, SECRET_KEY, [{"key": key, "data": data}],
                        private=private) as emu:
        status, ctype, body = _get_object(emu, key)
        if private:
            assert status == 403 and b"<Code>AccessDenied</Code>" in body
        else:
            assert (status, ctype, body) == (200, "image/png", data)
        assert _get_object(emu, key, _signed_query(emu, key))[2] == data
        status, ctype, body = _get_object(
            emu, key, _signed_query(emu, key, "imageMogr2/thumbnail/200x"))
        from PIL import Image
        assert status == 200 and Image.open(io.BytesIO(body)).size == (200, 150)
        # An image parameter the signature does not cover is refused.
        query = "imageMogr2/thumbnail/50x&" + _signed_query(emu, key)
        assert _get_object(emu, key, query)[0] == 403
        assert _get_object(emu, "photo/missing.png", _signed_query(emu, "photo/missing.png"))[0] == 404
        assert emu.listing_requests() == []

"""Checks of the COS emulator itself: its signer against known answers, its
listing pages and paging, its signature refusals and its failure modes.

Run with: /usr/bin/python3 -m pytest tests/support
"""

from __future__ import annotations

import http.client
import io
import json
import re
import select
import signal
import subprocess
import sys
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
PYTHON = sys.executable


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


# --------------------------------------------------------------------------
# Ranges, accounting, delays and faults of object reads
# --------------------------------------------------------------------------

BODY = bytes(range(100))


def _fetch(port, key, headers=(), method="GET", query="", timeout=10.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest(method, quote("/" + key) + (("?" + query) if query else ""),
                        skip_accept_encoding=True)
        for name, value in headers:
            conn.putheader(name, value)
        conn.endheaders()
        resp = conn.getresponse()
        return Answer(resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read())
    finally:
        conn.close()


@pytest.fixture
def objemu():
    with ce.CosEmulator(BUCKET, SECRET_ID, SECRET_KEY, [
            {"key": "photo/a.jpg", "data": BODY, "last_modified": "2024-05-01T12:00:00.000Z"},
            {"key": "photo/b.jpg", "data": b"bbbb"},
            {"key": "photo/empty.jpg", "data": b""}]) as e:
        yield e


@pytest.mark.parametrize("value, status, first, last", [
    ("bytes=0-9", 206, 0, 9),
    ("bytes=90-", 206, 90, 99),
    ("bytes=-5", 206, 95, 99),
    ("bytes=-1000", 206, 0, 99),        # a suffix longer than the object is all of it
    ("bytes=50-1000", 206, 50, 99),     # the end is cut to the object's
    ("bytes=99-99", 206, 99, 99),
    ("Bytes= 3-4 ", 206, 3, 4),
    ("bytes=100-", 416, None, None),    # starts at the end
    ("bytes=200-300", 416, None, None),
    ("bytes=-0", 416, None, None),
    ("bytes=0-1,4-5", 200, None, None),  # several ranges: ignored
    ("bytes=5-2", 200, None, None),      # malformed ones too
    ("bytes=-", 200, None, None),
    ("bytes=a-b", 200, None, None),
    ("items=0-1", 200, None, None),
    ("bytes 0-1", 200, None, None),
])
def test_range_requests(objemu, value, status, first, last):
    answer = _fetch(objemu.port, "photo/a.jpg", [("Range", value)])
    assert answer.status == status, answer.body
    if status == 206:
        assert answer.body == BODY[first:last + 1]
        assert answer.headers["content-range"] == f"bytes {first}-{last}/100"
        assert answer.headers["content-length"] == str(last - first + 1)
    elif status == 416:
        assert answer.headers["content-range"] == "bytes */100"
        assert answer.error_code() == "InvalidRange"
        assert answer.headers["content-length"] == str(len(answer.body))
        return
    else:
        assert answer.body == BODY and "content-range" not in answer.headers
    assert answer.headers["etag"] == f'"{objemu.objects[0].etag}"'
    assert answer.headers["accept-ranges"] == "bytes"
    assert answer.headers["last-modified"] == "Wed, 01 May 2024 12:00:00 GMT"


def test_range_of_an_empty_object_is_unsatisfiable_and_head_ignores_range(objemu):
    answer = _fetch(objemu.port, "photo/empty.jpg", [("Range", "bytes=0-")])
    assert (answer.status, answer.headers["content-range"]) == (416, "bytes */0")
    assert _fetch(objemu.port, "photo/empty.jpg").status == 200
    head = _fetch(objemu.port, "photo/a.jpg", [("Range", "bytes=0-9")], method="HEAD")
    assert (head.status, head.body, head.headers["content-length"]) == (200, b"", "100")
    assert "content-range" not in head.headers


def test_range_keep_alive_answers_stay_in_step(objemu):
    conn = http.client.HTTPConnection("127.0.0.1", objemu.port, timeout=10)
    try:
        for value, want in [("bytes=0-3", BODY[:4]), ("bytes=500-", None), ("bytes=-2", BODY[-2:]),
                            ("bytes=1-2,3-4", BODY)]:
            conn.request("GET", "/photo/a.jpg", headers={"Range": value})
            resp = conn.getresponse()
            body = resp.read()
            assert resp.status == (416 if want is None else 206 if want != BODY else 200)
            if want is not None:
                assert body == want
    finally:
        conn.close()


def test_signed_range_header_verifies_and_a_changed_one_does_not():
    with ce.CosEmulator(BUCKET, SECRET_ID, SECRET_KEY, [{"key": "photo/a.jpg", "data": BODY}],
                        private=True) as emu:
        host = f"127.0.0.1:{emu.port}"
        signed = [("host", host), ("range", "bytes=10-19")]
        answer = cos_call(emu, "GET", path="/photo/a.jpg", signed_headers=signed,
                          extra_headers=[("Range", "bytes=10-19")])
        assert (answer.status, answer.body) == (206, BODY[10:20])
        assert "range" in emu.requests[-1].headers["authorization"]
        answer = cos_call(emu, "GET", path="/photo/a.jpg", signed_headers=signed,
                          extra_headers=[("Range", "bytes=10-20")])
        assert answer.error_code() == "SignatureDoesNotMatch"
        # An unsigned Range on a signed request is allowed, as the header list says what counts.
        answer = cos_call(emu, "GET", path="/photo/a.jpg", extra_headers=[("Range", "bytes=-3")])
        assert (answer.status, answer.body) == (206, BODY[-3:])
        assert _fetch(emu.port, "photo/a.jpg", [("Range", "bytes=0-1")]).status == 403


def test_range_applies_to_the_processed_picture():
    pytest.importorskip("PIL")
    with ce.CosEmulator(BUCKET, SECRET_ID, SECRET_KEY,
                        [{"key": "photo/p.png", "data": _png(800, 600)}]) as emu:
        whole = _fetch(emu.port, "photo/p.png", query="imageMogr2/thumbnail/200x")
        part = _fetch(emu.port, "photo/p.png", [("Range", "bytes=0-99")],
                      query="imageMogr2/thumbnail/200x")
        assert whole.status == 200 and part.status == 206
        assert part.body == whole.body[:100]
        assert part.headers["content-range"] == f"bytes 0-99/{len(whole.body)}"


def test_served_counts_requests_and_body_bytes_per_key():
    with ce.CosEmulator(BUCKET, SECRET_ID, SECRET_KEY,
                        [{"key": "photo/a.jpg", "data": BODY},
                         {"key": "照片/b.jpg", "data": b"bb"}],
                        private=True) as emu:
        signed = lambda key, rng=None: cos_call(  # noqa: E731
            emu, "GET", path="/" + key, extra_headers=[("Range", rng)] if rng else [])
        assert signed("photo/a.jpg").status == 200
        assert signed("photo/a.jpg", "bytes=0-9").status == 206
        assert signed("photo/a.jpg", "bytes=999-").status == 416
        assert signed("照片/b.jpg").status == 200
        assert signed("photo/none.jpg").status == 404
        assert _fetch(emu.port, "photo/a.jpg").status == 403   # unsigned: refused, counted
        assert cos_call(emu, "HEAD", path="/photo/a.jpg").status == 200  # HEAD: not counted
        assert cos_call(emu, "GET", [("prefix", "photo/")]).status == 200  # listing: not counted
        served = emu.served
        assert served["photo/a.jpg"] == (4, 110)
        assert served["照片/b.jpg".encode()] == (1, 2)
        assert served["photo/none.jpg"] == (1, 0)
        assert served["photo/never.jpg"] == (0, 0)
        assert emu.served_total() == (6, 112)
        emu.reset_served()
        assert emu.served_total() == (0, 0) and emu.served["photo/a.jpg"] == (0, 0)


def test_object_delay_holds_objects_not_the_listing_nor_each_other(objemu):
    objemu.object_delay_ms = 400
    started = time.monotonic()
    assert cos_call(objemu, "GET", [("prefix", "photo/")]).status == 200
    assert time.monotonic() - started < 0.3
    results = []

    def read():
        results.append(_fetch(objemu.port, "photo/a.jpg", [("Range", "bytes=0-0")]).status)

    started = time.monotonic()
    threads = [threading.Thread(target=read) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    assert results == [206] * 16
    assert 0.4 <= elapsed < 3.0, elapsed  # one after another would take 6.4 s


@pytest.mark.parametrize("kind, status, code", [
    ("403", 403, "AccessDenied"),
    ("404", 404, "NoSuchKey"),
    ("500", 500, "InternalError"),
])
def test_fault_statuses_and_first_k_times_per_key(objemu, kind, status, code):
    objemu.object_fault = ce.ObjectFault(kind)
    for _ in range(3):
        answer = _fetch(objemu.port, "photo/a.jpg")
        assert (answer.status, answer.error_code()) == (status, code)
    assert _fetch(objemu.port, "photo/a.jpg", method="HEAD").status == status

    objemu.object_fault = ce.ObjectFault(kind, times=2)
    objemu.reset_served()
    seen = [_fetch(objemu.port, key).status for key in
            ["photo/a.jpg", "photo/b.jpg", "photo/a.jpg", "photo/a.jpg", "photo/b.jpg",
             "photo/b.jpg"]]
    assert seen == [status, status, status, 200, status, 200]
    assert objemu.served["photo/a.jpg"] == (3, 100)

    objemu.object_fault = ce.ObjectFault(kind, keys=["photo/b.jpg"])
    assert _fetch(objemu.port, "photo/a.jpg").status == 200
    assert _fetch(objemu.port, "photo/b.jpg").status == status
    # The listing is never touched.
    assert cos_call(objemu, "GET", [("prefix", "photo/")]).status == 200


def test_fault_ignore_range_sends_the_whole_object(objemu):
    objemu.object_fault = ce.ObjectFault("ignore-range")
    answer = _fetch(objemu.port, "photo/a.jpg", [("Range", "bytes=0-9")])
    assert (answer.status, answer.body) == (200, BODY)
    assert "content-range" not in answer.headers
    assert _fetch(objemu.port, "photo/a.jpg", [("Range", "bytes=500-")]).status == 200


def test_fault_slow_passes_a_client_deadline_then_answers(objemu):
    objemu.object_fault = ce.ObjectFault("slow", delay=1.0)
    with pytest.raises(TimeoutError):
        _fetch(objemu.port, "photo/a.jpg", timeout=0.3)
    started = time.monotonic()
    answer = _fetch(objemu.port, "photo/a.jpg", [("Range", "bytes=0-1")])
    assert (answer.status, answer.body) == (206, BODY[:2])
    assert time.monotonic() - started >= 0.9


def test_fault_stall_sends_half_the_body_then_nothing(objemu):
    objemu.object_fault = ce.ObjectFault("stall", delay=30)
    conn = http.client.HTTPConnection("127.0.0.1", objemu.port, timeout=0.5)
    try:
        conn.request("GET", "/photo/a.jpg")
        resp = conn.getresponse()
        assert (resp.status, resp.getheader("Content-Length")) == (200, "100")
        assert resp.read(50) == BODY[:50]
        with pytest.raises(TimeoutError):
            resp.read(1)
    finally:
        conn.close()
    assert objemu.served["photo/a.jpg"] == (1, 50)
    started = time.monotonic()
    objemu.stop()
    assert time.monotonic() - started < 5


def test_unknown_fault_kind_is_refused():
    with pytest.raises(ValueError):
        ce.ObjectFault("418")


def test_generated_objects_share_picture_bytes():
    data = b"\xff\xd8picture"
    objects = ce.generate_objects(400, data=data)
    assert [o.key for o in objects] == [o.key for o in ce.generate_objects(400)]
    pictures = [o for o in objects if not o.key.endswith(b".mp4")]
    assert pictures and len(pictures) < len(objects)
    assert all(o.data is data and o.size == len(data) for o in pictures)
    assert all(o.data is None and o.size >= 20_000 for o in objects if o.key.endswith(b".mp4"))
    again = ce.generate_objects(400, data=data)
    other = ce.generate_objects(400, data=data + b"!")
    assert [o.etag for o in again] == [o.etag for o in objects]
    assert all(a.etag != b.etag for a, b in zip(pictures, other) if not a.key.endswith(b".mp4"))
    assert len({o.etag for o in objects}) == len(objects)


def test_cli_object_data_delay_faults_and_stats(tmp_path):
    picture = tmp_path / "p.jpg"
    picture.write_bytes(BODY)
    proc, port = _start_cli("--objects", "50", "--object-data", str(picture), "--delay-ms",
                            "200", "--object-fault", "500", "--object-fault-times", "1")
    try:
        key = next(o.key.decode() for o in ce.generate_objects(50) if o.key.endswith(b".jpg"))
        listed, _ = list_all(_Port(port))
        assert key in listed
        started = time.monotonic()
        assert _fetch(port, key).status == 500
        assert time.monotonic() - started >= 0.2
        answer = _fetch(port, key, [("Range", "bytes=-10")])
        assert (answer.status, answer.body) == (206, BODY[-10:])
        stats = json.loads(_fetch(port, "__stats").body)
        assert stats == {"requests": 2, "bytes": 10}
        stats = json.loads(_fetch(port, "__stats", query="keys=1&reset=1").body)
        assert stats == {"requests": 2, "bytes": 10, "keys": {key: [2, 10]}}
        assert json.loads(_fetch(port, "__stats").body) == {"requests": 0, "bytes": 0}
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def test_cli_object_data_needs_objects(tmp_path):
    done = subprocess.run([PYTHON, str(EMULATOR), "--bucket", BUCKET, "--secret-id", SECRET_ID,
                           "--secret-key", SECRET_KEY, "--pictures", str(tmp_path),
                           "--object-data", str(EMULATOR)], capture_output=True, timeout=60)
    assert done.returncode == 2 and b"--object-data needs --objects" in done.stderr


# --------------------------------------------------------------------------
# Image processing of camera pictures: EXIF kept, HEIF decoded
# --------------------------------------------------------------------------


def _jpeg_with_orientation(width, height, orientation):
    from PIL import Image
    exif = Image.Exif()
    exif[0x0112] = orientation
    exif[0x010F] = "Canon"
    buf = io.BytesIO()
    Image.new("RGB", (width, height), (90, 140, 30)).save(buf, "JPEG", exif=exif)
    return buf.getvalue()


def test_thumbnail_keeps_the_orientation_tag():
    Image = pytest.importorskip("PIL.Image")
    data = _jpeg_with_orientation(1600, 1200, 6)
    with ce.CosEmulator(BUCKET, SECRET_ID, SECRET_KEY,
                        [{"key": "photo/s.jpg", "data": data}]) as emu:
        answer = _fetch(emu.port, "photo/s.jpg", query="imageMogr2/thumbnail/480x")
        img = Image.open(io.BytesIO(answer.body))
        assert (img.format, img.size) == ("JPEG", (480, 360))
        assert img.getexif()[0x0112] == 6


@pytest.mark.skipif(not ce.shutil.which("heif-enc") or not ce.shutil.which("heif-convert"),
                    reason="libheif-examples makes and decodes HEIF")
def test_heic_thumbnail_and_jpeg_form(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    source = tmp_path / "s.jpg"
    source.write_bytes(_jpeg_with_orientation(800, 600, 8))
    subprocess.run(["heif-enc", "-q", "50", "-o", str(tmp_path / "s.heic"), str(source)],
                   check=True, capture_output=True)
    data = (tmp_path / "s.heic").read_bytes()
    with ce.CosEmulator(BUCKET, SECRET_ID, SECRET_KEY,
                        [{"key": "photo/s.HEIC", "data": data}]) as emu:
        plain = _fetch(emu.port, "photo/s.HEIC")
        assert (plain.headers["content-type"], plain.body) == ("image/heic", data)
        for query, size, fmt in (
                ("imageMogr2/format/jpeg", (800, 600), "JPEG"),
                ("imageMogr2/thumbnail/480x", (480, 360), "JPEG"),
                ("imageMogr2/thumbnail/320x/format/webp/quality/80", (320, 240), "WEBP"),
                ("imageMogr2/thumbnail/640x640%3E/format/jpeg/quality/85", (640, 480), "JPEG")):
            answer = _fetch(emu.port, "photo/s.HEIC", query=query)
            assert answer.headers["content-type"] == f"image/{fmt.lower()}"
            img = Image.open(io.BytesIO(answer.body))
            assert (img.format, img.size) == (fmt, size)
            assert img.getexif()[0x0112] == 8


# --------------------------------------------------------------------------
# The processing grammar: sizes, formats, qualities, chains, refusals, the cache
# --------------------------------------------------------------------------


def _noisy(width, height, fmt="JPEG", orientation=None, mode="RGB"):
    """A picture with detail everywhere, so the encoder's quality shows in its size."""
    from PIL import Image
    img = Image.merge("RGB", [Image.effect_noise((width, height), 40 + 10 * i)
                              for i in range(3)])
    if mode == "RGBA":
        img.putalpha(Image.linear_gradient("L").resize((width, height)))
    options = {}
    if orientation is not None:
        exif = Image.Exif()
        exif[0x0112] = orientation
        options["exif"] = exif
    buf = io.BytesIO()
    img.save(buf, fmt, **options)
    return buf.getvalue()


@pytest.fixture(scope="module")
def picemu():
    pytest.importorskip("PIL")
    objects = [{"key": "photo/wide.jpg", "data": _noisy(1600, 1200)},
               {"key": "photo/tall.jpg", "data": _noisy(1200, 1600)},
               {"key": "photo/small.jpg", "data": _noisy(400, 300)},
               {"key": "photo/side.jpg", "data": _noisy(1600, 1200, orientation=6)},
               {"key": "photo/clear.png", "data": _noisy(300, 200, "PNG", mode="RGBA")}]
    with ce.CosEmulator(BUCKET, SECRET_ID, SECRET_KEY, objects) as e:
        yield e


@pytest.mark.parametrize("key, query, size, fmt", [
    # The gallery's thumbnails and viewer renditions.
    ("wide.jpg", "imageMogr2/thumbnail/320x/format/webp/quality/80", (320, 240), "WEBP"),
    ("wide.jpg", "imageMogr2/thumbnail/1280x/format/jpeg/quality/80", (1280, 960), "JPEG"),
    ("tall.jpg", "imageMogr2/thumbnail/480x/format/webp/quality/80", (480, 640), "WEBP"),
    ("wide.jpg", "imageMogr2/thumbnail/1280x720%3E/format/webp/quality/85", (960, 720), "WEBP"),
    ("wide.jpg", "imageMogr2/thumbnail/1280x720>/format/jpeg/quality/85", (960, 720), "JPEG"),
    ("tall.jpg", "imageMogr2/thumbnail/1280x720%3E/format/jpeg/quality/85", (540, 720), "JPEG"),
    ("wide.jpg", "imageMogr2/thumbnail/1920x1080%3E/format/webp/quality/85", (1440, 1080),
     "WEBP"),
    # Shrink only: an original already within the box keeps its size, even both sides
    # smaller; one side over is enough to shrink.
    ("wide.jpg", "imageMogr2/thumbnail/2560x1440%3E/format/jpeg/quality/85", (1600, 1200),
     "JPEG"),
    ("small.jpg", "imageMogr2/thumbnail/640x640%3E/format/webp/quality/85", (400, 300), "WEBP"),
    ("wide.jpg", "imageMogr2/thumbnail/2560x960%3E", (1280, 960), "JPEG"),
    # A target width is a width: a smaller original is enlarged.
    ("small.jpg", "imageMogr2/thumbnail/960x/format/jpeg/quality/80", (960, 720), "JPEG"),
    ("wide.jpg", "imageMogr2/thumbnail/x300", (400, 300), "JPEG"),
    ("small.jpg", "imageMogr2/thumbnail/800x800", (800, 600), "JPEG"),
    ("small.jpg", "imageMogr2/thumbnail/800x800%3C", (800, 600), "JPEG"),
    ("wide.jpg", "imageMogr2/thumbnail/800x800%3C", (1600, 1200), "JPEG"),
    ("wide.jpg", "imageMogr2/thumbnail/100x100!", (100, 100), "JPEG"),
    ("wide.jpg", "imageMogr2/thumbnail/!25p", (400, 300), "JPEG"),
    # Formats alone, and the original's format kept.
    ("wide.jpg", "imageMogr2/format/png", (1600, 1200), "PNG"),
    ("wide.jpg", "imageMogr2/format/jpg", (1600, 1200), "JPEG"),
    ("clear.png", "imageMogr2/thumbnail/150x", (150, 100), "PNG"),
    ("clear.png", "imageMogr2/format/webp", (300, 200), "WEBP"),
    ("clear.png", "imageMogr2/format/jpeg", (300, 200), "JPEG"),
    # Written in any order, or chained with "|".
    ("wide.jpg", "imageMogr2/format/webp/quality/80/thumbnail/640x", (640, 480), "WEBP"),
    ("wide.jpg", "imageMogr2/thumbnail/640x|imageMogr2/format/webp", (640, 480), "WEBP"),
    ("wide.jpg", "imageMogr2/thumbnail/640x%7CimageMogr2/thumbnail/320x", (320, 240), "JPEG"),
    # Sizes apply to the picture as stored unless it is turned upright first.
    ("side.jpg", "imageMogr2/thumbnail/400x", (400, 300), "JPEG"),
    ("side.jpg", "imageMogr2/auto-orient/thumbnail/300x", (300, 400), "JPEG"),
    ("side.jpg", "imageMogr2/auto-orient/thumbnail/640x640%3E", (480, 640), "JPEG"),
])
def test_processing_gives_the_size_and_format_asked_for(picemu, key, query, size, fmt):
    from PIL import Image
    answer = _fetch(picemu.port, "photo/" + key, query=query)
    assert answer.status == 200, answer.body[:300]
    img = Image.open(io.BytesIO(answer.body))
    assert (img.format, img.size) == (fmt, size)
    assert answer.headers["content-type"] == {"JPEG": "image/jpeg", "WEBP": "image/webp",
                                              "PNG": "image/png"}[fmt]
    assert int(answer.headers["content-length"]) == len(answer.body)


def test_orientation_tag_kept_turned_or_stripped(picemu):
    from PIL import Image
    def orientation(query):
        body = _fetch(picemu.port, "photo/side.jpg", query=query).body
        return Image.open(io.BytesIO(body)).getexif().get(0x0112)
    assert orientation("imageMogr2/thumbnail/400x/format/webp") == 6
    assert orientation("imageMogr2/thumbnail/400x/format/jpeg") == 6
    assert orientation("imageMogr2/auto-orient/thumbnail/400x") in (None, 1)
    assert orientation("imageMogr2/strip/thumbnail/400x") is None


@pytest.mark.parametrize("fmt", ["jpeg", "webp"])
def test_quality_sets_the_encoding(picemu, fmt):
    sizes = [len(_fetch(picemu.port, "photo/wide.jpg",
                        query=f"imageMogr2/thumbnail/640x/format/{fmt}/quality/{q}").body)
             for q in (10, 50, 80, 100)]
    assert sizes == sorted(sizes) and sizes[0] * 3 < sizes[-1], sizes


@pytest.mark.parametrize("query", [
    "imageMogr2/thumbnail/0x",
    "imageMogr2/thumbnail/10000x",
    "imageMogr2/thumbnail/640",
    "imageMogr2/thumbnail/640x480%3E%3E",
    "imageMogr2/thumbnail/-5x",
    "imageMogr2/thumbnail",
    "imageMogr2/thumbnail/",
    "imageMogr2/thumbnail/640x/",
    "imageMogr2/format/tiff",
    "imageMogr2/format/",
    "imageMogr2/quality/0",
    "imageMogr2/quality/101",
    "imageMogr2/quality/high",
    "imageMogr2/bogus/1",
    "imageMogr2",
    "imageMogr2/thumbnail/640x|imageView7/w/200",
    "imageMogr2/thumbnail/640x|",
])
def test_unknown_processing_is_a_bad_request(picemu, query):
    answer = _fetch(picemu.port, "photo/wide.jpg", query=query)
    assert answer.status == 400, query
    assert answer.headers["content-type"] == "application/xml"
    assert b"<Code>BadRequest</Code>" in answer.body


def test_signed_rendition_with_the_box_sign_escaped_or_literal():
    Image = pytest.importorskip("PIL.Image")
    key = "photo/旅行/w.jpg"
    with ce.CosEmulator(BUCKET, SECRET_ID, SECRET_KEY, [{"key": key, "data": _noisy(800, 600)}],
                        private=True) as emu:
        query = "imageMogr2/thumbnail/640x640>/format/webp/quality/85"
        signed = _signed_query(emu, key, query)
        for sent in (signed, signed.replace(">", "%3E", 1)):
            answer = _fetch(emu.port, key, query=sent)
            assert answer.status == 200, answer.body
            assert Image.open(io.BytesIO(answer.body)).size == (640, 480)
        # The box sign is covered: the signature of another box does not do.
        other = signed.replace("640x640>", "640x640!", 1)
        assert _fetch(emu.port, key, query=other).status == 403


def test_renditions_are_made_once_per_picture_and_query():
    pytest.importorskip("PIL")
    data = _noisy(800, 600)
    objects = ce.generate_objects(40, data=data)
    keys = [o.key.decode() for o in objects if o.data is not None][:3]
    with ce.CosEmulator(BUCKET, SECRET_ID, SECRET_KEY, objects) as emu:
        thumb = "imageMogr2/thumbnail/320x/format/webp/quality/80"
        bodies = {_fetch(emu.port, k, query=thumb).body for k in keys for _ in range(2)}
        assert len(bodies) == 1 and emu.renditions.made == 1
        # Many at once still make it once.
        view = "imageMogr2/thumbnail/640x640%3E/format/jpeg/quality/85"
        threads = [threading.Thread(target=_fetch, args=(emu.port, keys[0]),
                                    kwargs={"query": view}) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert emu.renditions.made == 2
        # New objects, new renditions.
        emu.set_objects([{"key": keys[0], "data": _noisy(400, 300)}])
        from PIL import Image
        body = _fetch(emu.port, keys[0], query=thumb).body
        assert Image.open(io.BytesIO(body)).size == (320, 240) and emu.renditions.made == 3


def test_rendition_cache_stays_within_its_budget():
    cache = ce.RenditionCache(budget=10_000)
    pictures = [_noisy(200, 150) for _ in range(4)]
    step = ce.parse_processing([b"imageMogr2/format/png"])
    for data in pictures:
        cache.get(data, "image/jpeg", step)
    assert cache._bytes <= 10_000 or len(cache._entries) == 1
    cache.get(pictures[-1], "image/jpeg", step)
    assert cache.made == 4


# --------------------------------------------------------------------------
# The demo pictures: what their files say is what the manifest says
# --------------------------------------------------------------------------

MAKE_PICTURES = Path(__file__).with_name("make_pictures.py")
HAVE_TOOLS = ce.shutil.which("exiv2") and ce.shutil.which("heif-enc")


def _exiv2_tags(path: Path) -> dict:
    out = subprocess.run(["exiv2", "-Pkv", str(path)], capture_output=True, check=False).stdout
    tags = {}
    for line in out.decode("utf-8", "replace").splitlines():
        name, _, value = line.partition(" ")
        tags[name] = value.strip()
    return tags


def _exiv2_size(path: Path) -> tuple[int, int]:
    out = subprocess.run(["exiv2", "pr", str(path)], capture_output=True, check=False).stdout
    w, h = re.search(rb"Image size\s*:\s*(\d+) x (\d+)", out).groups()
    return int(w), int(h)


def _degrees(rationals: str) -> float:
    d, m, s = (int(a) / int(b) for a, b in (part.split("/") for part in rationals.split()))
    return d + m / 60 + s / 3600


def _make_pictures(tmp_path, *args):
    pictures, manifest = tmp_path / "bucket", tmp_path / "manifest.json"
    subprocess.run([PYTHON, str(MAKE_PICTURES), str(pictures), *args, "--manifest",
                    str(manifest)], check=True, timeout=300)
    files = {p.relative_to(pictures).as_posix(): p for p in pictures.rglob("*") if p.is_file()}
    return files, json.loads(manifest.read_text(encoding="utf-8"))


@pytest.mark.skipif(not HAVE_TOOLS, reason="exiv2 and heif-enc check and make the pictures")
def test_mixed_pictures_carry_the_metadata_the_manifest_gives(tmp_path):
    files, manifest = _make_pictures(tmp_path, "36", "--small", "--mixed")
    assert sorted(files) == sorted(manifest)
    magic = {b"\xff\xd8\xff": "jpeg", b"\x89PN": "png"}
    for key, want in manifest.items():
        path = files[key]
        head = path.read_bytes()[:12]
        assert magic.get(head[:3], "heic" if head[4:12] == b"ftypheic" else None) == \
            want["format"], key
        tags = _exiv2_tags(path)
        if want["format"] == "png":
            assert tags == {}, key
            assert want["taken"] is None and want["camera"] is None
        orientation = int(tags.get("Exif.Image.Orientation", "1"))
        assert orientation == (want["orientation"] or 1), key
        w, h = _exiv2_size(path)
        displayed = (h, w) if orientation in (5, 6, 7, 8) else (w, h)
        assert displayed == (want["width"], want["height"]), key
        taken = tags.get("Exif.Photo.DateTimeOriginal") or tags.get("Exif.Photo.DateTimeDigitized")
        assert (taken.replace(":", "-", 2).replace(" ", "T") if taken else None) == want["taken"]
        assert tags.get("Exif.Photo.OffsetTimeOriginal") == want["offset"], key
        make, model = tags.get("Exif.Image.Make", ""), tags.get("Exif.Image.Model", "")
        camera = model if model.lower().startswith(make.lower()) else f"{make} {model}"
        assert (camera.strip() or None) == want["camera"], key
        assert ("Exif.GPSInfo.GPSLatitude" in tags) == want["has_gps"], key
        if want["has_gps"]:
            lat = _degrees(tags["Exif.GPSInfo.GPSLatitude"])
            lon = _degrees(tags["Exif.GPSInfo.GPSLongitude"])
            lat *= -1 if tags["Exif.GPSInfo.GPSLatitudeRef"] == "S" else 1
            lon *= -1 if tags["Exif.GPSInfo.GPSLongitudeRef"] == "W" else 1
            assert (lat, lon) == pytest.approx((want["latitude"], want["longitude"]), abs=1e-4)

    values = list(manifest.values())
    assert {v["camera"] for v in values} == {None, "Canon EOS R5", "SONY ILCE-7M3",
                                             "Apple iPhone 13 Pro"}
    assert {v["offset"] for v in values} == {None, "+08:00", "+09:00", "-07:00"}
    assert len({v["taken"][:4] for v in values if v["taken"]}) >= 6
    assert len({v["taken"][5:7] for v in values if v["taken"]}) >= 10
    # Several pictures a day, as the timeline groups them.
    days = [v["taken"][:10] for v in values if v["taken"]]
    assert len(set(days)) < len(days)
    assert {(v["format"], v["orientation"]) for v in values} >= {
        ("jpeg", 1), ("jpeg", 6), ("jpeg", 8), ("heic", 1), ("heic", 6), ("png", None)}
    only_digitized = [k for k in files
                      if "Exif.Photo.DateTimeDigitized" in (t := _exiv2_tags(files[k]))
                      and "Exif.Photo.DateTimeOriginal" not in t]
    assert len(only_digitized) == 1 and manifest[only_digitized[0]]["taken"]
    # Uploaded one hour apart in May 2024, whatever the capture dates say.
    stamps = sorted(p.stat().st_mtime for p in files.values())
    assert [b - a for a, b in zip(stamps, stamps[1:])] == [3600] * 35
    assert time.strftime("%Y-%m", time.gmtime(stamps[0])) == "2024-05"
    # Texture and grain, not flat colour: JPEG files as full as a camera's.
    from PIL import Image, ImageChops, ImageOps, ImageStat
    for key, path in files.items():
        if manifest[key]["format"] == "jpeg":
            w, h = Image.open(path).size
            assert path.stat().st_size / (w * h) > 0.2, key
    # Pictures stored sideways come upright when turned as their tag says: as drawn.
    import make_pictures
    number = {make_pictures.plan(n, "photo/", True, True).key: n for n in range(1, 37)}
    turned = 0
    for key, path in files.items():
        if manifest[key]["format"] == "jpeg" and manifest[key]["orientation"] in (6, 8):
            upright = ImageOps.exif_transpose(Image.open(path)).convert("RGB")
            drawn = make_pictures.draw(number[key], upright.size)
            right = ImageStat.Stat(ImageChops.difference(upright, drawn)).mean
            wrong = ImageStat.Stat(ImageChops.difference(upright.rotate(180), drawn)).mean
            # The drawing is the same for the same picture: what differs is the JPEG's loss.
            assert max(right) < 8 and sum(wrong) > 10 * sum(right), (key, right, wrong)
            turned += 1
    assert turned >= 2


def test_plain_pictures_keep_the_names_and_kinds_older_users_expect(tmp_path):
    files, manifest = _make_pictures(tmp_path, "14", "--small", "gallery/")
    want = {f"gallery/{name.format(n=n)}" for n in range(1, 15)
            for name in [[
                "2024/05/img_{n:03d}.jpg", "2024/06/img_{n:03d}.png", "旅行/海边 日落 {n}.jpg",
                "img {n} (copy).jpg", "2023/家人/合影_{n}.png",
                "scans/scan+{n}.jpeg"][n % 6]]}
    assert set(files) == set(manifest) == want
    assert {v["orientation"] for v in manifest.values()} == {None, 1}
    assert sum(v["camera"] is not None for v in manifest.values()) >= 6


def test_pictures_have_camera_sizes_unless_small(tmp_path):
    from PIL import Image
    pictures = tmp_path / "bucket"
    subprocess.run([PYTHON, str(MAKE_PICTURES), str(pictures), "3"], check=True, timeout=300)
    sizes = {p.name: (Image.open(p).size, p.stat().st_size) for p in pictures.rglob("*.*")}
    assert sizes["img_001.png"][0] == (1200, 1600)
    assert sizes["海边 日落 2.jpg"][0] == (4032, 3024)
    assert sizes["img 3 (copy).jpg"][0] == (4000, 3000)
    assert sizes["img 3 (copy).jpg"][1] > 2_000_000
    # Detail survives shrinking, as in a photo: a thumbnail is not a few flat areas.
    img = Image.open(next(pictures.rglob("img 3 (copy).jpg")))
    img.draft("RGB", (640, 480))
    buf = io.BytesIO()
    img.resize((320, 240), Image.LANCZOS).save(buf, "JPEG", quality=80)
    assert len(buf.getvalue()) > 12_000
    assert not (tmp_path / "bucket" / "manifest.json").exists()

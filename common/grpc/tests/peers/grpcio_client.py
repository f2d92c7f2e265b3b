"""grpcio (the gRPC core library) as a client of our server's Echo service.

usage: grpcio_client.py TARGET...   (e.g. 127.0.0.1:5000 unix:/tmp/x/grpc.sock)
Exits 0 when every case passed; prints the failed case otherwise.
"""

import concurrent.futures
import sys
import threading

import grpc

from echo_wire import check, chunk, chunk_payload, status_request, summary

MIB = 1 << 20
SERVICE = "/nolt.grpctest.Echo/"
BIG_OPTIONS = [("grpc.max_receive_message_length", 16 * MIB),
               ("grpc.max_send_message_length", 16 * MIB)]


def method(channel, kind, name):
    return getattr(channel, kind)(SERVICE + name)


def unary_and_large(channel):
    unary = method(channel, "unary_unary", "Unary")
    answer, call = unary.with_call(chunk(b"hello"), metadata=[("echo-header", "v1")])
    check(chunk_payload(answer) == b"hello", "unary echo")
    check(("echo-header", "v1") in call.initial_metadata(), "answer metadata")
    big = bytes(range(256)) * (4 * MIB // 256 - 1)
    check(chunk_payload(unary(chunk(big))) == big, "4 MiB echo")


def client_stream(channel):
    collect = method(channel, "stream_unary", "Collect")
    messages, size, _ = summary(collect(iter([chunk(b"x" * i) for i in range(1000)])))
    check((messages, size) == (1000, 999 * 1000 // 2), "client stream summary %r" % ((messages, size),))


def bidi(channel):
    # The next request is only produced after its echo came back: the answer streams while the
    # request is still open.
    echoed = []
    ready = threading.Semaphore(0)

    def requests():
        for i in range(20):
            yield chunk(b"m%d" % i)
            ready.acquire()

    call = method(channel, "stream_stream", "Bidi")(requests())
    for answer in call:
        echoed.append(chunk_payload(answer))
        ready.release()
    check(echoed == [b"m%d" % i for i in range(20)], "bidi echoes in order")
    check(call.code() == grpc.StatusCode.OK, "bidi status")


def statuses(channel):
    fail = method(channel, "unary_stream", "Fail")
    for after in (False, True):
        got = []
        call = fail(status_request(9, "run is gone: 100% \u00e9", b"\x00\x01\xff", after))
        try:
            for m in call:
                got.append(m)
            raise AssertionError("Fail answered OK")
        except grpc.RpcError as e:
            check(e.code() == grpc.StatusCode.FAILED_PRECONDITION, "code %s" % e.code())
            check(e.details() == "run is gone: 100% \u00e9", "message %r" % e.details())
            trailing = dict(e.trailing_metadata())
            check(trailing.get("x-status-extra") == "yes", "status metadata %r" % trailing)
            check(trailing.get("grpc-status-details-bin") == b"\x00\x01\xff", "details %r" % trailing)
        check(len(got) == (1 if after else 0), "messages before the status")


def unknown_method(channel):
    try:
        method(channel, "unary_unary", "NoSuchMethod")(b"")
        raise AssertionError("unknown method answered OK")
    except grpc.RpcError as e:
        check(e.code() == grpc.StatusCode.UNIMPLEMENTED, "code %s" % e.code())


def deadline_and_cancel(channel):
    hang = method(channel, "unary_unary", "Hang")
    try:
        hang(chunk(b"x"), timeout=0.2)
        raise AssertionError("Hang answered")
    except grpc.RpcError as e:
        # The client's own deadline, or our server's end of the same grpc-timeout.
        check(e.code() == grpc.StatusCode.DEADLINE_EXCEEDED
              or (e.code() == grpc.StatusCode.CANCELLED and e.details() == "Timeout expired"),
              "deadline code %s %s" % (e.code(), e.details()))
    future = hang.future(chunk(b"x"))
    # Cancel once the server has the call: a later call's round trip on the same connection
    # comes after the Hang request.
    method(channel, "unary_unary", "Unary")(chunk(b""))
    future.cancel()
    check(future.cancelled(), "cancel")


def many_concurrent(channel):
    unary = method(channel, "unary_unary", "Unary")
    futures = [unary.future(chunk(b"%d" % i)) for i in range(300)]
    for i, f in enumerate(futures):
        check(chunk_payload(f.result()) == b"%d" % i, "concurrent answer %d" % i)


def stalled_stream_leaves_connection_free(channel):
    # Held reads nothing until Release arrives; the 8 MiB it is sent wait on flow control while
    # the Release call passes on the same connection; then everything arrives intact.
    held = method(channel, "stream_unary", "Held")
    pieces = [chunk(bytes([i]) * (64 * 1024)) for i in range(128)]
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        result = pool.submit(lambda: held(iter(pieces)))
        method(channel, "unary_unary", "Release")(chunk(b""))
        messages, size, _ = summary(result.result(timeout=60))
    check((messages, size) == (128, 128 * 64 * 1024), "held stream summary %r" % ((messages, size),))


CASES = [unary_and_large, client_stream, bidi, statuses, unknown_method, deadline_and_cancel,
         many_concurrent, stalled_stream_leaves_connection_free]


def main(targets):
    failed = 0
    for target in targets:
        with grpc.insecure_channel(target, options=BIG_OPTIONS) as channel:
            for case in CASES:
                try:
                    case(channel)
                except Exception as e:  # report every failing case, then fail
                    failed += 1
                    print("FAIL %s %s: %r" % (target, case.__name__, e))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

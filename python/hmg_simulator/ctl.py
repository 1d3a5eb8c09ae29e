"""hmg-ctl: one request to a running simulator's control channel, for shell scripts.

    hmg-ctl unix:/tmp/t/hmg.sock add_measurement lactate=2.3
    hmg-ctl tcp:127.0.0.1:40123 wait event=announce name=menotify timeout=5
    hmg-ctl unix:/tmp/t/hmg.sock events     # the greeting, then each event, until Ctrl-C

Values are read as JSON where they parse (2.3, true, [1.1,2.4]), else as text.
For `wait`, `timeout=S` is seconds (sent as timeout_ms) and `event=announce:menotify`
is short for event=announce name=menotify.

Exit status: 0 ok; 1 the channel could not be reached or closed early; 2 bad usage;
and by error code: 3 bad-request, 4 unknown-command, 5 bad-argument, 6 bad-state,
7 failed, 8 timeout, 9 busy, 10 any other.
"""

from __future__ import annotations

import json
import socket
import sys

from .client import connect_control

EXIT_CODES = {
    "bad-request": 3,
    "unknown-command": 4,
    "bad-argument": 5,
    "bad-state": 6,
    "failed": 7,
    "timeout": 8,
    "busy": 9,
}
EXIT_OTHER_ERROR = 10
EXIT_UNREACHABLE = 1
EXIT_USAGE = 2
MAX_LINE = 16 * 1024 * 1024


class Usage(Exception):
    pass


def connect(target: str, timeout: float = 10.0) -> socket.socket:
    try:
        return connect_control(target, timeout)
    except ValueError as error:
        raise Usage(str(error)) from None


def lines(sock: socket.socket):
    """The channel's messages, one decoded JSON object each."""
    buffer = b""
    while True:
        while b"\n" not in buffer:
            chunk = sock.recv(65536)
            if not chunk:
                return
            buffer += chunk
            if len(buffer) > MAX_LINE and b"\n" not in buffer:
                raise ValueError("a line from the simulator longer than 16 MiB")
        line, buffer = buffer.split(b"\n", 1)
        if line.strip():
            yield json.loads(line)


def is_reply(message, ident) -> bool:
    """Whether message is the reply to our one outstanding request.

    A reply has no `event` (a `fault` event has an `id` of its own); an error whose id
    is null answers a request whose id could not be read, and only ours is outstanding.
    """
    if not isinstance(message, dict) or "event" in message or "hello" in message:
        return False
    if "id" in message and message["id"] is None:
        return "error" in message
    return message.get("id") == ident


def parse_value(text: str):
    try:
        return json.loads(text)
    except ValueError:
        return text


def parse_args(command: str, pairs: list[str]) -> dict:
    args = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key:
            raise Usage(f"{pair}: expected key=value")
        args[key] = parse_value(value)
    if command == "wait":
        if "timeout" in args:
            timeout = args.pop("timeout")
            if not isinstance(timeout, (int, float)) or isinstance(timeout, bool):
                raise Usage("timeout: expected seconds")
            args["timeout_ms"] = int(timeout * 1000)
        event = args.get("event")
        if isinstance(event, str) and ":" in event:
            args["event"], args["name"] = event.split(":", 1)
    return args


def exit_status(error) -> int:
    code = error.get("code") if isinstance(error, dict) else None
    return EXIT_CODES.get(code, EXIT_OTHER_ERROR)


def run(argv: list[str], out=sys.stdout) -> int:
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__.strip(), file=out)
        return 0
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return EXIT_USAGE
    target, command, pairs = argv[0], argv[1], argv[2:]
    try:
        args = {} if command == "events" else parse_args(command, pairs)
        sock = connect(target)
    except Usage as error:
        print(f"hmg-ctl: {error}", file=sys.stderr)
        return EXIT_USAGE
    except OSError as error:
        print(f"hmg-ctl: {target}: {error.strerror or error}", file=sys.stderr)
        return EXIT_UNREACHABLE
    with sock:
        messages = lines(sock)
        try:
            # The greeting first, or "busy" when 16 clients are there or the program ends.
            first = next(messages, None)
            if first is None:
                print(f"hmg-ctl: {target}: closed before the greeting", file=sys.stderr)
                return EXIT_UNREACHABLE
            if "error" in first:
                print(json.dumps(first), file=out, flush=True)
                return exit_status(first["error"])
            if command == "events":
                print(json.dumps(first), file=out, flush=True)
                for message in messages:
                    if "event" in message:
                        print(json.dumps(message), file=out, flush=True)
                return 0
            request = {"id": 1, "cmd": command}
            if args:
                request["args"] = args
            sock.sendall((json.dumps(request) + "\n").encode())
            for message in messages:
                if is_reply(message, 1):
                    print(json.dumps(message), file=out, flush=True)
                    if "ok" in message:
                        return 0
                    return exit_status(message.get("error"))
        except (OSError, ValueError) as error:
            print(f"hmg-ctl: {target}: {error}", file=sys.stderr)
            return EXIT_UNREACHABLE
        except KeyboardInterrupt:
            return 130
    print(f"hmg-ctl: {target}: the simulator closed the channel without a reply", file=sys.stderr)
    return EXIT_UNREACHABLE


def main() -> None:
    sys.exit(run(sys.argv[1:]))


if __name__ == "__main__":
    main()

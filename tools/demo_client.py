#!/usr/bin/python3
"""Asks a vela-local server for completions at one place in a Java file and
prints them.

Usage: demo_client.py FILE CURSOR_AFTER -- SERVER_COMMAND...

The cursor goes right after the first occurrence of the text CURSOR_AFTER in
FILE. The client starts SERVER_COMMAND, sends one framed "completion" request
on its standard input, reads the framed answer from its standard output, closes
its standard input and waits for it to end (the server exits with status 101
once its input is closed).
"""

import json
import subprocess
import sys

EXIT_AFTER_INPUT_CLOSED = 101


def cursor_after(code, text):
    at = code.find(text)
    if at < 0:
        raise SystemExit(f"{text!r} does not occur in the file")
    before = code[: at + len(text)].encode("utf-8")
    row = before.count(b"\n")
    column = len(before) - (before.rfind(b"\n") + 1)
    return row, column


def frame(body):
    data = body.encode("utf-8")
    return b"Content-Length: %d\r\n\r\n" % len(data) + data


def read_frame(stream):
    length = None
    while True:
        line = stream.readline()
        if not line:
            raise SystemExit("the server closed its output without answering")
        line = line.strip()
        if not line:
            break
        name, _, value = line.decode("ascii").partition(":")
        if name.lower() == "content-length":
            length = int(value)
    if length is None:
        raise SystemExit("the server's answer has no Content-Length")
    return json.loads(stream.read(length).decode("utf-8"))


def show_request(path, code, row, column):
    line = code.split("\n")[row]
    print(f"Request: {path}, line {row + 1}, column {column + 1} (cursor at |):")
    print("    " + line[:column].strip() + "|")


def show_answer(answer):
    if "error" in answer:
        print(f"The server answered with an error: {answer['error']['message']} (see its log)")
        return
    completions = answer["result"]["result"]
    if not completions:
        print("No completions.")
        return
    print(f"{len(completions)} completions, best first (text, then score: the sequence's probability):")
    for item in sorted(completions, key=lambda item: -(item["sequence_score"] or 0)):
        text = item["text"].replace("\n", "\\n")
        print(f"    {text:<40} {item['sequence_score']:.4f}")


def main(argv):
    if len(argv) < 5 or argv[3] != "--":
        raise SystemExit(__doc__)
    path, after, command = argv[1], argv[2], argv[4:]
    with open(path, encoding="utf-8") as f:
        code = f.read()
    row, column = cursor_after(code, after)
    show_request(path, code, row, column)

    params = {"code": code, "language": "java", "row_num": row, "col_num": column, "prev_token": ""}
    request = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "completion", "params": params})
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    server.stdin.write(frame(request))
    server.stdin.flush()
    show_answer(read_frame(server.stdout))
    sys.stdout.flush()
    server.stdin.close()
    status = server.wait()
    if status != EXIT_AFTER_INPUT_CLOSED:
        raise SystemExit(f"the server ended with status {status}, expected {EXIT_AFTER_INPUT_CLOSED}")
    print(f"Server stopped: input closed, exit status {status} as expected.")


if __name__ == "__main__":
    main(sys.argv)

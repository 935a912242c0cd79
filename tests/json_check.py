#!/usr/bin/env python3
"""Reads the agent's --json output with Python's own parser and prints each
object in a flat form the tests compare: one line per object, members sorted,
"name=s:<hex of the bytes>" for texts (taken from "<name>_b64" when present),
"n:<int>", "b:true|false" or "z:" (null). Fails on anything that is not
strict JSON, on output that is not UTF-8, and on a "_b64" member beside a
text that is valid UTF-8 or whose replacement form does not match its bytes.

usage: json_check.py doc|lines FILE
  doc    the file holds exactly one JSON document (an object or an array of
         objects)
  lines  every line of the file is one JSON object
"""
import base64
import json
import sys


def reject_constant(name):
    raise ValueError("not JSON: " + name)


def flat(obj):
    if not isinstance(obj, dict):
        raise ValueError("not an object: %r" % (obj,))
    out = {}
    for name, value in obj.items():
        if name.endswith("_b64"):
            base = name[:-4]
            if not isinstance(obj.get(base), str):
                raise ValueError("%s without its text member" % name)
            continue
        if isinstance(value, str):
            if name + "_b64" in obj:
                raw = base64.b64decode(obj[name + "_b64"], validate=True)
                try:
                    raw.decode("utf-8")
                    raise ValueError("%s_b64 beside valid UTF-8" % name)
                except UnicodeDecodeError:
                    pass
                if raw.decode("utf-8", "replace") != value:
                    raise ValueError("%s does not match %s_b64" % (name, name))
            else:
                raw = value.encode("utf-8")  # fails on a lone surrogate
            out[name] = "s:" + raw.hex()
        elif value is None:
            out[name] = "z:"
        elif isinstance(value, bool):
            out[name] = "b:" + ("true" if value else "false")
        elif isinstance(value, int):
            out[name] = "n:%d" % value
        else:
            raise ValueError("unexpected value of %s: %r" % (name, value))
    return out


def main():
    mode, path = sys.argv[1], sys.argv[2]
    text = open(path, "rb").read().decode("utf-8")  # strict
    if mode == "doc":
        if not text.endswith("\n") or "\n" in text[:-1]:
            raise ValueError("not one line")
        docs = [json.loads(text, parse_constant=reject_constant)]
    else:
        docs = [json.loads(line, parse_constant=reject_constant) for line in text.split("\n")[:-1]]
        if not text.endswith("\n") and text:
            raise ValueError("last line unterminated")
    for doc in docs:
        for obj in doc if isinstance(doc, list) else [doc]:
            print("\t".join("%s=%s" % kv for kv in sorted(flat(obj).items())))


if __name__ == "__main__":
    main()

"""The checking half of queue_json_fuzzer: reads one line per input from standard input and
answers each with one line, "ok" or what is wrong.

Each line holds tab-separated fields: five texts in hexadecimal (an error's context, a job's
name, a file's URL and destination, the error's description: the bytes the writer was given)
then the writer's literal for the name and its job as one object. Python's own JSON parser must
read the literal and the document, as UTF-8, back to the texts, each with its bytes that are
not UTF-8 replaced as Python replaces them (one U+FFFD for each maximal invalid part).
"""
import json
import sys


def text(field):
    return bytes.fromhex(field.decode("ascii")).decode("utf-8", "replace")


def check(line):
    fields = line.rstrip(b"\n").split(b"\t", 6)
    if len(fields) != 7:
        return "a line of %d fields" % len(fields)
    context, name, url, destination, description = (text(field) for field in fields[:5])
    literal = json.loads(fields[5].decode("utf-8"))
    if literal != name:
        return "the literal reads back as %r, not %r" % (literal, name)
    job = json.loads(fields[6].decode("utf-8"))
    file = job["files"][0]
    got = (job["error"]["context"], job["name"], file["url"], file["destination"],
           job["error"]["description"])
    wanted = (context, name, url, destination, description)
    if got != wanted:
        return "the job reads back as %r, not %r" % (got, wanted)
    return "ok"


def main():
    for line in sys.stdin.buffer:
        try:
            answer = check(line)
        except (ValueError, KeyError, IndexError, TypeError) as error:
            answer = "not read: %r" % error
        sys.stdout.write(answer.replace("\n", " ") + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A name server for a test host: answers the A query for one name with one address, and every
other query with "no such name", over UDP on port 53 of the address it is given.

    tests/name-server.py LISTEN_ADDRESS NAME ADDRESS
"""
import socket
import struct
import sys


def question_of(query):
    """The query's name, in lower case, and where its question ends; None if it has no question."""
    labels, at = [], 12
    while at < len(query) and query[at] != 0:
        length = query[at]
        labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace").lower())
        at += 1 + length
    return (".".join(labels), at + 5) if at + 5 <= len(query) else None


def answer(query, name, address):
    question = question_of(query)
    if len(query) < 12 or question is None:
        return None
    asked, end = question
    kind = struct.unpack("!H", query[end - 4:end - 2])[0]
    found = asked == name and kind == 1
    flags = 0x8180 if asked == name else 0x8183  # a response, recursion available; or no such name
    header = query[:2] + struct.pack("!HHHHH", flags, 1, 1 if found else 0, 0, 0)
    record = struct.pack("!HHHIH", 0xC00C, 1, 1, 5, 4) + socket.inet_aton(address) if found else b""
    return header + query[12:end] + record


def main():
    listen, name, address = sys.argv[1], sys.argv[2].lower(), sys.argv[3]
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((listen, 53))
    while True:
        query, client = server.recvfrom(512)
        response = answer(query, name, address)
        if response:
            server.sendto(response, client)


main()

#!/usr/bin/python3
# The reference decoder of the fuzz targets' differential check: Python's lzma module, which
# is the host's liblzma, driven as a black box over a pipe. Each request is a 32-bit
# little-endian stream size, a 32-bit output limit and the stream; each answer is one byte
# (1 when the first stream was decoded and verified to its end), the output's size, the size
# of a message, the output (at most limit + 1 bytes, so that more output than the limit shows)
# and the message (why the stream was refused).
import lzma
import struct
import sys

requests = sys.stdin.buffer
answers = sys.stdout.buffer


def read_exactly(n):
    data = requests.read(n)
    if len(data) != n:
        sys.exit(0)
    return data


while True:
    size, limit = struct.unpack("<II", read_exactly(8))
    stream = read_exactly(size)
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_XZ, memlimit=1 << 28)
    message = b""
    try:
        output = decoder.decompress(stream, max_length=limit + 1)
        if not decoder.eof:
            message = b"more output than the limit" if len(output) > limit else b"input ended"
    except lzma.LZMAError as e:
        output = b""
        message = str(e).encode()
    answers.write(struct.pack("<BII", decoder.eof and not message, len(output), len(message)))
    answers.write(output)
    answers.write(message)
    answers.flush()

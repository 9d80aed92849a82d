#!/usr/bin/env python3
"""Sends random datagrams to a UDP port, one at a time, and counts the
answers. Prints "<answers> <largest answer> <answers not smaller than their
datagram>"."""
import os
import socket
import sys


def main():
    host, port, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    wait = float(sys.argv[5]) if len(sys.argv) > 5 else 0.15
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(wait)
    answers = largest = amplified = 0
    for _ in range(count):
        s.sendto(os.urandom(size), (host, port))
        try:
            while True:
                b, _ = s.recvfrom(65535)
                answers += 1
                largest = max(largest, len(b))
                if len(b) >= size:
                    amplified += 1
        except socket.timeout:
            pass
    print(answers, largest, amplified)


if __name__ == "__main__":
    main()

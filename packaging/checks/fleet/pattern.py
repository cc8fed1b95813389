"""Which user signal each of a host's sends is.

Every line reads "Received signal N" with N one of two numbers, so a line
is told apart only by where it stands among its neighbours. Each host
sends the bits of a maximal-length shift-register sequence, SIGUSR1 for a
0 and SIGUSR2 for a 1: in such a sequence of degree WINDOW every run of
WINDOW consecutive bits occurs once, so a run of WINDOW lines at the
collector names the sends it came from, wherever lines were lost, repeated
or moved around it."""

import signal

# Degree of the shift register: x^24 + x^23 + x^22 + x^17 + 1 is primitive,
# so its sequence repeats only after 2^24 - 1 bits, far more than a run
# sends. A run of WINDOW lines that spans a loss or a repeat matches some
# other place in a host's K sends by chance with a probability of about
# K / 2^WINDOW (under 0.1% for K = 6000).
WINDOW = 24
TAPS = (24, 23, 22, 17)

SIGNALS = (signal.SIGUSR1, signal.SIGUSR2)


def host_bits(host_index, count):
    """The count bits a host sends: the sequence from a start state of its
    own, so that no two hosts send the same stream."""
    state = host_index + 1
    bits = []
    for _ in range(count):
        bit = 0
        for tap in TAPS:
            bit ^= (state >> (tap - 1)) & 1
        state = ((state << 1) | bit) & ((1 << WINDOW) - 1)
        bits.append(bit)
    return bits


def signal_for(bit):
    return SIGNALS[bit]


def line_for(bit):
    """The line siglog writes for a bit's signal."""
    return f"Received signal {int(SIGNALS[bit])}\n"


def bit_for_line(line_text):
    """The bit a line "Received signal N" stands for, or None for any other
    text."""
    for bit in range(len(SIGNALS)):
        if line_text + "\n" == line_for(bit):
            return bit
    return None

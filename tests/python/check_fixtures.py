"""Pieces every binding test may use: an exception with exactly a given
message, and float arrays that numpy leaves unaligned."""

import re

import numpy as np
import pytest


def raises_exactly(exception, message):
    return pytest.raises(exception, match="^" + re.escape(message) + "$")


def misaligned(values, dtype=np.float64):
    """The values as a view one byte into a buffer: numpy leaves it unaligned,
    so reading it in place would be a misaligned read."""
    values = np.asarray(values, dtype)
    buffer = bytearray(values.nbytes + 1)
    view = np.frombuffer(buffer, dtype, count=values.size, offset=1).reshape(values.shape)
    view[...] = values
    assert not view.flags.aligned
    return view

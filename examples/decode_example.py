"""Imports tarnwell and shows what it is."""

import tarnwell

print(tarnwell.__doc__)

"""pynelo: kernel sums over point sets."""
from ._pynelo import nelod1, nelod2, nelod3, nelof1, nelof2, nelof3

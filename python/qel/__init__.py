"""Parallel compression and decompression of bzip2, gzip and LZ4 frame data."""

from ._core import BadCompressedFile, __version__

__all__ = ["BadCompressedFile", "__version__"]

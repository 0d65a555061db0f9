"""The built module exports its entry point and nothing else."""

import struct

import kestrix_core as k

SHT_DYNSYM = 11
SHN_UNDEF = 0
STB_LOCAL = 0


def defined_dynamic_symbols(path):
    """Names of the symbols a 64-bit little-endian ELF file defines for dynamic linking."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = set()
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != SHT_DYNSYM:
            continue
        strtab_offset = sections[link][4]
        for pos in range(offset, offset + size, entsize):
            name_at, info, _, shndx = struct.unpack_from("<IBBH", data, pos)
            if shndx == SHN_UNDEF or info >> 4 == STB_LOCAL:
                continue
            end = data.index(b"\0", strtab_offset + name_at)
            names.add(data[strtab_offset + name_at:end].decode())
    return names


def test_module_exports_only_its_entry_point():
    assert defined_dynamic_symbols(k.__file__) == {"PyInit_kestrix_core"}

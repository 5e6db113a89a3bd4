"""Reads the resources out of a Windows executable (PE32+), standard library only."""

import struct


def resources(path):
    """Maps (type id, name id) to the bytes of each resource in the file."""
    with open(path, "rb") as file:
        data = file.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe : pe + 4] != b"PE\0\0":
        raise ValueError(f"{path} is no PE file")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    directories = optional + (112 if struct.unpack_from("<H", data, optional)[0] == 0x20B else 96)
    rsrc_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]

    to_file = None  # file offset minus address, in the section that holds the resources
    for i in range(sections):
        size, address, raw_size, raw_at = struct.unpack_from("<8xIIII", data, optional + optional_size + 40 * i)
        if address <= rsrc_rva < address + max(size, raw_size):
            to_file = raw_at - address
    if to_file is None:
        return {}
    root = rsrc_rva + to_file

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", data, root + directory + 12)
        for k in range(named + numbered):
            yield struct.unpack_from("<II", data, root + directory + 16 + 8 * k)

    found = {}
    for kind, names in entries(0):
        for name, languages in entries(names & 0x7FFFFFFF):
            for _, leaf in entries(languages & 0x7FFFFFFF):
                address, size = struct.unpack_from("<II", data, root + leaf)
                found[(kind, name)] = data[address + to_file : address + to_file + size]
    return found


def version_node(blob, at=0):
    """Parses one node of a VS_VERSIONINFO tree: (key, value bytes, children)."""

    def aligned(offset):
        return (offset + 3) & ~3

    length, value_length, is_text = struct.unpack_from("<HHH", blob, at)
    end = at + 6
    while blob[end : end + 2] != b"\0\0":
        end += 2
    key = blob[at + 6 : end].decode("utf-16-le")
    value_at = aligned(end + 2)
    value = blob[value_at : value_at + value_length * (2 if is_text else 1)]
    children = []
    child = aligned(value_at + len(value))
    while child < at + length:
        children.append(version_node(blob, child))
        child = aligned(child + struct.unpack_from("<H", blob, child)[0])
    return key, value, children

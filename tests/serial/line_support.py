"""What the line tests of this folder share: the dump's shape and its checksum."""

DUMP_SIZE = 3512  # "putmdata", 3500-byte block, CRC-16/ARC, two zero bytes
BLOCK = slice(8, 3508)


def crc16_arc(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc

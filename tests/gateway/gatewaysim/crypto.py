"""ESP-like protection of the UDP data tunnel's packets.

Datagram: SPI (4) | sequence, big-endian (4) | IV (16) | AES-128-CBC ciphertext (P) |
first 12 bytes of HMAC-SHA1 over everything before it. The plaintext is the IP packet,
pad bytes 0, 1, ..., n-1, the pad length n and the next header (4 IPv4, 41 IPv6),
P being the smallest multiple of 16 that holds packet and the two trailer bytes.

Making a cipher context costs far more than running it over one packet, so each
association keeps its contexts: sending continues one CBC stream (each packet's IV is
the last block of the one before, so the stream never needs a new context unless a
caller forces an IV), and opening runs one ECB context and does the CBC chaining with
an XOR. The bytes are the same as with a new context per packet.
"""
import argparse
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER = 24
TAG = 12
BLOCK = 16
NEXT_HEADER = {4: 4, 6: 41}


class DecryptError(Exception):
    pass


def key_bytes(text, size):
    data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    if len(data) < size:
        raise ValueError("key shorter than %d bytes" % size)
    return data[:size]


class Association:
    """One direction: SPI and keys, and for sending the sequence and chained IV."""

    def __init__(self, spi, auth_key, enc_key):
        self.spi = spi & 0xFFFFFFFF
        self.auth_key = key_bytes(auth_key, 20)
        self.enc_key = key_bytes(enc_key, 16)
        self.sequence = 0
        self.iv = os.urandom(BLOCK)
        self._aes = algorithms.AES(self.enc_key)
        self._mac = hmac.new(self.auth_key, digestmod=hashlib.sha1)
        # The sending stream and the IV it continues from; made on first use.
        self._encryptor = None
        self._encryptor_iv = None
        self._block_decryptor = Cipher(self._aes, modes.ECB()).decryptor()

    @classmethod
    def from_config(cls, half):
        return cls(int(half["SPI"]), half["AuthKey"], half["EncKey"])

    def tag(self, data):
        mac = self._mac.copy()
        mac.update(data)
        return mac.digest()[:TAG]

    def _cbc_encrypt(self, iv, plain):
        if self._encryptor is None or iv != self._encryptor_iv:
            self._encryptor = Cipher(self._aes, modes.CBC(iv)).encryptor()
        cipher = self._encryptor.update(plain)
        self._encryptor_iv = cipher[-BLOCK:]
        return cipher

    def _cbc_decrypt(self, iv, cipher):
        blocks = self._block_decryptor.update(cipher)
        chain = iv + cipher[:-BLOCK]
        plain = int.from_bytes(blocks, "big") ^ int.from_bytes(chain, "big")
        return plain.to_bytes(len(cipher), "big")

    def protect(self, packet, version=None, sequence=None, iv=None):
        if version is None:
            version = packet[0] >> 4 if packet else 4
        if version not in NEXT_HEADER:
            raise ValueError("IP version must be 4 or 6")
        pad = (BLOCK - (len(packet) + 2) % BLOCK) % BLOCK
        plain = packet + bytes(range(pad)) + bytes([pad, NEXT_HEADER[version]])
        if sequence is None:
            sequence = self.sequence
            self.sequence = (self.sequence + 1) & 0xFFFFFFFF
        if iv is None:
            iv = self.iv
        cipher = self._cbc_encrypt(iv, plain)
        self.iv = cipher[-BLOCK:]
        signed = struct.pack(">II", self.spi, sequence) + iv + cipher
        return signed + self.tag(signed)

    def open(self, datagram):
        if len(datagram) < HEADER + BLOCK + TAG:
            raise DecryptError("short datagram")
        if (len(datagram) - HEADER - TAG) % BLOCK:
            raise DecryptError("ciphertext is not whole blocks")
        signed, tag = datagram[:-TAG], datagram[-TAG:]
        if not hmac.compare_digest(self.tag(signed), tag):
            raise DecryptError("tag mismatch")
        spi, _sequence = struct.unpack(">II", signed[:8])
        if spi != self.spi:
            raise DecryptError("foreign SPI %#x" % spi)
        iv, cipher = signed[8:HEADER], signed[HEADER:]
        plain = self._cbc_decrypt(iv, cipher)
        pad, next_header = plain[-2], plain[-1]
        if pad > len(plain) - 2:
            raise DecryptError("pad length too large")
        if plain[-2 - pad:-2] != bytes(range(pad)):
            raise DecryptError("pad bytes wrong")
        if next_header not in NEXT_HEADER.values():
            raise DecryptError("next header %d" % next_header)
        return plain[:-2 - pad]


def main(argv):
    parser = argparse.ArgumentParser(description="ESP-like protection of one packet")
    parser.add_argument("action", choices=["encrypt", "decrypt"])
    parser.add_argument("--spi", type=int, default=0)
    parser.add_argument("--auth", required=True, help="HMAC key (text)")
    parser.add_argument("--enc", required=True, help="AES key (text)")
    parser.add_argument("--seq", type=int, default=0)
    parser.add_argument("--iv", default=None, help="IV as hex")
    parser.add_argument("--version", type=int, default=None)
    parser.add_argument("data", help="packet or datagram as hex")
    args = parser.parse_args(argv)
    sa = Association(args.spi, args.auth, args.enc)
    data = bytes.fromhex(args.data)
    if args.action == "encrypt":
        iv = bytes.fromhex(args.iv) if args.iv else None
        print(sa.protect(data, args.version, args.seq, iv).hex())
    else:
        try:
            print(sa.open(data).hex())
        except DecryptError as e:
            print("error: %s" % e, file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

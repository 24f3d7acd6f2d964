#pragma once
// Internet checksums for the packet rewrites. Nothing here allocates.
#include <cstddef>
#include <cstdint>

// RFC 1071 checksum over data: the result is in the data's byte order, ready to be
// stored into a header field as it is.
uint16_t InetChecksum(const void* data, size_t length);

// Computes and stores the checksum of the IPv4 header at header (length bytes, its
// options included) in its field.
void StoreIpv4HeaderChecksum(uint8_t* header, size_t length);

// ICMPv6 checksum (RFC 4443) over the IPv6 pseudo-header of the two 16-byte
// addresses, as a host-order number; the caller stores it big-endian.
uint16_t Icmpv6Checksum(const uint8_t* message, size_t length, const uint8_t* source,
                        const uint8_t* destination);

// One's-complement sum of data read as big-endian 16-bit words (an odd last byte is
// the high byte of a word), added to `sum` without folding.
uint64_t SumBigEndianWords(const uint8_t* data, size_t length, uint64_t sum);
// Folds a sum to 16 bits (not complemented).
uint16_t FoldChecksum(uint64_t sum);

// RFC 1624 update of a stored checksum (host-order value of the big-endian field)
// for `length` bytes (even) of the covered data changing from oldBytes to newBytes.
uint16_t AdjustChecksum(uint16_t checksum, const uint8_t* oldBytes, const uint8_t* newBytes,
                        size_t length);

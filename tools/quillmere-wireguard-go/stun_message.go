package main

import (
	"encoding/binary"
	"errors"
	"fmt"
	"net/netip"
)

// The parts of RFC 5389 that a Binding exchange needs.
const (
	stunHeaderBytes         = 20
	stunMagicCookie         = 0x2112A442
	stunBindingRequest      = 0x0001
	stunBindingSuccess      = 0x0101
	stunBindingError        = 0x0111
	stunAttrMappedAddress   = 0x0001
	stunAttrErrorCode       = 0x0009
	stunAttrXorMappedAddr   = 0x0020
	stunFamilyIPv4          = 0x01
	stunFamilyIPv6          = 0x02
	stunAddressIPv4Bytes    = 8
	stunAddressIPv6Bytes    = 20
	stunErrorCodeMinBytes   = 4
	stunTransactionIDOffset = 8
)

type StunTransactionID [12]byte

var (
	errStunMalformed       = errors.New("malformed STUN message")
	errStunNoAddress       = errors.New("STUN response carries no mapped address")
	errStunUnusableAddress = errors.New("STUN response maps to an address no peer can reach")
)

// StunErrorResponse is a Binding error response: the server understood us and said no.
type StunErrorResponse struct {
	Code   int
	Reason string
}

func (e *StunErrorResponse) Error() string {
	return fmt.Sprintf("STUN error response %d %q", e.Code, e.Reason)
}

func NewBindingRequest(id StunTransactionID) []byte {
	message := make([]byte, stunHeaderBytes)
	binary.BigEndian.PutUint16(message[0:2], stunBindingRequest)
	binary.BigEndian.PutUint32(message[4:8], stunMagicCookie)
	copy(message[stunTransactionIDOffset:], id[:])
	return message
}

// StunTransactionOf tells whether a datagram looks like a STUN message and, if so, its
// transaction id. WireGuard messages never match: their second byte is zero and no magic cookie
// follows.
func StunTransactionOf(datagram []byte) (StunTransactionID, bool) {
	var id StunTransactionID
	if len(datagram) < stunHeaderBytes || datagram[0]&0xC0 != 0 ||
		binary.BigEndian.Uint32(datagram[4:8]) != stunMagicCookie {
		return id, false
	}
	copy(id[:], datagram[stunTransactionIDOffset:stunHeaderBytes])
	return id, true
}

// ParseBindingResponse reads the mapped address out of a Binding response to the request with
// the given id. XOR-MAPPED-ADDRESS wins over the older MAPPED-ADDRESS.
func ParseBindingResponse(datagram []byte, id StunTransactionID) (netip.AddrPort, error) {
	received, isStun := StunTransactionOf(datagram)
	if !isStun || received != id {
		return netip.AddrPort{}, errStunMalformed
	}
	bodyBytes := int(binary.BigEndian.Uint16(datagram[2:4]))
	if bodyBytes%4 != 0 || stunHeaderBytes+bodyBytes > len(datagram) {
		return netip.AddrPort{}, errStunMalformed
	}
	messageType := binary.BigEndian.Uint16(datagram[0:2])
	if messageType != stunBindingSuccess && messageType != stunBindingError {
		return netip.AddrPort{}, errStunMalformed
	}

	var mapped, xorMapped netip.AddrPort
	var serverError *StunErrorResponse
	body := datagram[stunHeaderBytes : stunHeaderBytes+bodyBytes]
	for len(body) > 0 {
		if len(body) < 4 {
			return netip.AddrPort{}, errStunMalformed
		}
		attribute := binary.BigEndian.Uint16(body[0:2])
		valueBytes := int(binary.BigEndian.Uint16(body[2:4]))
		paddedBytes := (valueBytes + 3) &^ 3
		if 4+paddedBytes > len(body) {
			return netip.AddrPort{}, errStunMalformed
		}
		value := body[4 : 4+valueBytes]
		var err error
		switch attribute {
		case stunAttrMappedAddress:
			mapped, err = parseStunAddress(value, nil)
		case stunAttrXorMappedAddr:
			xorMapped, err = parseStunAddress(value, &id)
		case stunAttrErrorCode:
			serverError, err = parseStunErrorCode(value)
		}
		if err != nil {
			return netip.AddrPort{}, err
		}
		body = body[4+paddedBytes:]
	}

	switch {
	case messageType == stunBindingError && serverError != nil:
		return netip.AddrPort{}, serverError
	case messageType == stunBindingError:
		return netip.AddrPort{}, &StunErrorResponse{}
	case xorMapped.IsValid():
		return usableMapping(xorMapped)
	case mapped.IsValid():
		return usableMapping(mapped)
	}
	return netip.AddrPort{}, errStunNoAddress
}

// usableMapping refuses what a hostile server may claim and no peer could reach: port 0, an
// unspecified, multicast or (IPv4) "this network", reserved or broadcast address.
func usableMapping(mapping netip.AddrPort) (netip.AddrPort, error) {
	address := mapping.Addr().Unmap()
	usable := mapping.Port() != 0 && !address.IsUnspecified() && !address.IsMulticast()
	if address.Is4() {
		firstOctet := address.As4()[0]
		usable = usable && firstOctet != 0 && firstOctet < 224
	}
	if !usable {
		return netip.AddrPort{}, fmt.Errorf("%w: %v", errStunUnusableAddress, mapping)
	}
	return netip.AddrPortFrom(address, mapping.Port()), nil
}

// parseStunAddress reads a (XOR-)MAPPED-ADDRESS value; xorWith is the transaction id for the
// XOR form and nil for the plain one.
func parseStunAddress(value []byte, xorWith *StunTransactionID) (netip.AddrPort, error) {
	if len(value) < 4 {
		return netip.AddrPort{}, errStunMalformed
	}
	family := value[1]
	if !(family == stunFamilyIPv4 && len(value) == stunAddressIPv4Bytes) &&
		!(family == stunFamilyIPv6 && len(value) == stunAddressIPv6Bytes) {
		return netip.AddrPort{}, errStunMalformed
	}
	port := binary.BigEndian.Uint16(value[2:4])
	address := append([]byte(nil), value[4:]...)
	if xorWith != nil {
		port ^= stunMagicCookie >> 16
		var mask [16]byte
		binary.BigEndian.PutUint32(mask[0:4], stunMagicCookie)
		copy(mask[4:], xorWith[:])
		for i := range address {
			address[i] ^= mask[i]
		}
	}
	ip, _ := netip.AddrFromSlice(address)
	return netip.AddrPortFrom(ip, port), nil
}

func parseStunErrorCode(value []byte) (*StunErrorResponse, error) {
	if len(value) < stunErrorCodeMinBytes {
		return nil, errStunMalformed
	}
	return &StunErrorResponse{
		Code:   int(value[2]&0x07)*100 + int(value[3]),
		Reason: string(value[stunErrorCodeMinBytes:]),
	}, nil
}

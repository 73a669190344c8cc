package main

import (
	"encoding/binary"
	"errors"
	"net/netip"
	"testing"
)

var testID = StunTransactionID{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}

type stunAttribute struct {
	kind  uint16
	value []byte
}

func stunMessage(messageType uint16, id StunTransactionID, attributes ...stunAttribute) []byte {
	message := NewBindingRequest(id)
	binary.BigEndian.PutUint16(message[0:2], messageType)
	for _, attribute := range attributes {
		header := make([]byte, 4)
		binary.BigEndian.PutUint16(header[0:2], attribute.kind)
		binary.BigEndian.PutUint16(header[2:4], uint16(len(attribute.value)))
		message = append(message, header...)
		message = append(message, attribute.value...)
		for len(message)%4 != 0 {
			message = append(message, 0)
		}
	}
	binary.BigEndian.PutUint16(message[2:4], uint16(len(message)-stunHeaderBytes))
	return message
}

func xorMappedIPv4(address netip.AddrPort) stunAttribute {
	value := []byte{0, stunFamilyIPv4, 0, 0, 0, 0, 0, 0}
	binary.BigEndian.PutUint16(value[2:4], address.Port()^(stunMagicCookie>>16))
	ip := address.Addr().As4()
	binary.BigEndian.PutUint32(value[4:8], binary.BigEndian.Uint32(ip[:])^stunMagicCookie)
	return stunAttribute{stunAttrXorMappedAddr, value}
}

func TestParseBindingResponse(t *testing.T) {
	mappedIPv4 := netip.MustParseAddrPort("198.51.100.1:51820")
	plainMapped := stunAttribute{stunAttrMappedAddress, []byte{0, stunFamilyIPv4, 0x0d, 0x05, 192, 0, 2, 7}}
	// The IPv6 response test vector of RFC 5769, section 2.3.
	rfc5769ID := StunTransactionID{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae}
	rfc5769IPv6 := stunAttribute{stunAttrXorMappedAddr, []byte{
		0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79,
		0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9}}
	errorCode := stunAttribute{stunAttrErrorCode, append([]byte{0, 0, 4, 20}, "Unknown Attribute"...)}

	cases := []struct {
		name     string
		datagram []byte
		id       StunTransactionID
		want     netip.AddrPort
		wantErr  error
	}{
		{"xor mapped IPv4", stunMessage(stunBindingSuccess, testID, xorMappedIPv4(mappedIPv4)), testID, mappedIPv4, nil},
		{"xor mapped IPv6 of RFC 5769", stunMessage(stunBindingSuccess, rfc5769ID, rfc5769IPv6), rfc5769ID,
			netip.MustParseAddrPort("[2001:db8:1234:5678:11:2233:4455:6677]:32853"), nil},
		{"plain mapped address", stunMessage(stunBindingSuccess, testID, plainMapped), testID,
			netip.MustParseAddrPort("192.0.2.7:3333"), nil},
		{"xor mapped wins over plain", stunMessage(stunBindingSuccess, testID, plainMapped, xorMappedIPv4(mappedIPv4)),
			testID, mappedIPv4, nil},
		{"unknown attributes are skipped", stunMessage(stunBindingSuccess, testID,
			stunAttribute{0x8022, []byte("coturn")}, xorMappedIPv4(mappedIPv4)), testID, mappedIPv4, nil},
		{"other transaction", stunMessage(stunBindingSuccess, rfc5769ID, xorMappedIPv4(mappedIPv4)), testID,
			netip.AddrPort{}, errStunMalformed},
		{"request instead of response", stunMessage(stunBindingRequest, testID, xorMappedIPv4(mappedIPv4)), testID,
			netip.AddrPort{}, errStunMalformed},
		{"success without address", stunMessage(stunBindingSuccess, testID), testID, netip.AddrPort{}, errStunNoAddress},
		{"truncated header", stunMessage(stunBindingSuccess, testID)[:19], testID, netip.AddrPort{}, errStunMalformed},
		{"length beyond datagram", stunMessage(stunBindingSuccess, testID, xorMappedIPv4(mappedIPv4))[:28], testID,
			netip.AddrPort{}, errStunMalformed},
		{"IPv6 family with IPv4 length", stunMessage(stunBindingSuccess, testID,
			stunAttribute{stunAttrXorMappedAddr, rfc5769IPv6.value[:8]}), testID, netip.AddrPort{}, nil},
		{"address value too short", stunMessage(stunBindingSuccess, testID,
			stunAttribute{stunAttrXorMappedAddr, []byte{0, 1, 0}}), testID, netip.AddrPort{}, errStunMalformed},
		// What a hostile server may claim: no peer could reach the tunnel there.
		{"broadcast mapping", stunMessage(stunBindingSuccess, testID,
			xorMappedIPv4(netip.MustParseAddrPort("255.255.255.255:65535"))), testID, netip.AddrPort{},
			errStunUnusableAddress},
		{"zero address", stunMessage(stunBindingSuccess, testID, xorMappedIPv4(netip.MustParseAddrPort("0.0.0.0:1"))),
			testID, netip.AddrPort{}, errStunUnusableAddress},
		{"multicast address", stunMessage(stunBindingSuccess, testID,
			xorMappedIPv4(netip.MustParseAddrPort("224.0.0.1:4000"))), testID, netip.AddrPort{}, errStunUnusableAddress},
		{"port 0", stunMessage(stunBindingSuccess, testID, xorMappedIPv4(netip.MustParseAddrPort("198.51.100.1:0"))),
			testID, netip.AddrPort{}, errStunUnusableAddress},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			got, err := ParseBindingResponse(c.datagram, c.id)
			if c.wantErr != nil && !errors.Is(err, c.wantErr) {
				t.Fatalf("error %v, want %v", err, c.wantErr)
			}
			if c.wantErr == nil && c.want.IsValid() && (err != nil || got != c.want) {
				t.Fatalf("got %v, %v; want %v", got, err, c.want)
			}
			if !c.want.IsValid() && err == nil {
				t.Fatalf("accepted %v", got)
			}
		})
	}

	t.Run("error response", func(t *testing.T) {
		_, err := ParseBindingResponse(stunMessage(stunBindingError, testID, errorCode), testID)
		var serverError *StunErrorResponse
		if !errors.As(err, &serverError) || serverError.Code != 420 || serverError.Reason != "Unknown Attribute" {
			t.Fatalf("got %v", err)
		}
	})
}

func TestWireGuardMessagesAreNotStun(t *testing.T) {
	for messageType := byte(1); messageType <= 4; messageType++ {
		datagram := make([]byte, 148)
		datagram[0] = messageType
		if _, isStun := StunTransactionOf(datagram); isStun {
			t.Errorf("WireGuard message type %d taken for STUN", messageType)
		}
	}
}

// Seeds run as part of "go test"; "go test -fuzz" explores from them.
func FuzzParseBindingResponse(f *testing.F) {
	f.Add(stunMessage(stunBindingSuccess, testID, xorMappedIPv4(netip.MustParseAddrPort("198.51.100.1:51820"))))
	f.Add(stunMessage(stunBindingError, testID, stunAttribute{stunAttrErrorCode, []byte{0, 0, 4, 0}}))
	f.Fuzz(func(t *testing.T, datagram []byte) {
		mapped, err := ParseBindingResponse(datagram, testID)
		if err == nil && !mapped.IsValid() {
			t.Fatalf("success without an address")
		}
	})
}

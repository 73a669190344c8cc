package main

import (
	"errors"
	"net/netip"
	"testing"
	"time"
)

func TestParseStunRequest(t *testing.T) {
	cases := []struct {
		name  string
		lines []string
		want  StunRequest
		valid bool
	}{
		{"endpoint and time-out", []string{"endpoint=198.51.100.2:3478", "timeout_ms=1500"},
			StunRequest{netip.MustParseAddrPort("198.51.100.2:3478"), defaultStunTimeout}, true},
		{"time-out defaults", []string{"endpoint=198.51.100.2:3478"},
			StunRequest{netip.MustParseAddrPort("198.51.100.2:3478"), defaultStunTimeout}, true},
		{"IPv4-mapped IPv6 is asked as IPv4", []string{"endpoint=[::ffff:198.51.100.2]:19302", "timeout_ms=20"},
			StunRequest{netip.MustParseAddrPort("198.51.100.2:19302"), 20 * time.Millisecond}, true},
		{"no endpoint", []string{"timeout_ms=1500"}, StunRequest{}, false},
		{"host name", []string{"endpoint=stun.example.org:3478"}, StunRequest{}, false},
		{"port 0", []string{"endpoint=198.51.100.2:0"}, StunRequest{}, false},
		{"unspecified address", []string{"endpoint=0.0.0.0:3478"}, StunRequest{}, false},
		{"no port", []string{"endpoint=198.51.100.2"}, StunRequest{}, false},
		{"time-out 0", []string{"endpoint=198.51.100.2:3478", "timeout_ms=0"}, StunRequest{}, false},
		{"time-out too long", []string{"endpoint=198.51.100.2:3478", "timeout_ms=60001"}, StunRequest{}, false},
		{"negative time-out", []string{"endpoint=198.51.100.2:3478", "timeout_ms=-5"}, StunRequest{}, false},
		{"unknown key", []string{"endpoint=198.51.100.2:3478", "private_key=00"}, StunRequest{}, false},
		{"line without =", []string{"endpoint=198.51.100.2:3478", "timeout_ms"}, StunRequest{}, false},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			got, err := ParseStunRequest(c.lines)
			if !c.valid {
				var uapiError *UapiError
				if !errors.As(err, &uapiError) || uapiError.Code != -22 {
					t.Fatalf("got %+v, %v; want errno -22", got, err)
				}
				return
			}
			if err != nil || got != c.want {
				t.Fatalf("got %+v, %v; want %+v", got, err, c.want)
			}
		})
	}
}

// Seeds run as part of "go test"; "go test -fuzz" explores from them.
func FuzzParseStunRequest(f *testing.F) {
	f.Add("endpoint=198.51.100.2:3478", "timeout_ms=1500")
	f.Fuzz(func(t *testing.T, first, second string) {
		request, err := ParseStunRequest([]string{first, second})
		if err == nil && (!request.Server.IsValid() || request.Timeout <= 0 || request.Timeout > maxStunTimeout) {
			t.Fatalf("accepted %+v", request)
		}
	})
}

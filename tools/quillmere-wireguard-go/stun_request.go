package main

import (
	"bufio"
	"errors"
	"net/netip"
	"strconv"
	"strings"
	"time"

	"golang.zx2c4.com/wireguard/ipc"
)

const (
	defaultStunTimeout = 1500 * time.Millisecond
	maxStunTimeout     = 60 * time.Second
	// A request has two key lines; a few more leave room without letting a client stream forever.
	maxStunRequestLines = 16
)

// StunRequest is the body of a "stun=1" operation:
//
//	endpoint=<STUN server address>:<port>
//	timeout_ms=<how long to wait for the answer, 1 to 60000; 1500 when absent>
type StunRequest struct {
	Server  netip.AddrPort
	Timeout time.Duration
}

var errRequestTooLong = errors.New("stun request has too many lines")

// readRequestLines reads the lines up to the empty line that ends a request. Lines longer than
// the reader's buffer, too many lines and a closed stream are errors: the stream is out of step
// and the connection must end.
func readRequestLines(reader *bufio.Reader) ([]string, error) {
	var lines []string
	for {
		line, err := reader.ReadSlice('\n')
		if err != nil {
			return nil, err
		}
		if len(line) == 1 {
			return lines, nil
		}
		if len(lines) == maxStunRequestLines {
			return nil, errRequestTooLong
		}
		lines = append(lines, string(line[:len(line)-1]))
	}
}

func ParseStunRequest(lines []string) (StunRequest, error) {
	request := StunRequest{Timeout: defaultStunTimeout}
	hasServer := false
	for _, line := range lines {
		key, value, found := strings.Cut(line, "=")
		if !found {
			return request, uapiErrorf(ipc.IpcErrorInvalid, "stun: line without '=': %q", line)
		}
		switch key {
		case "endpoint":
			server, err := netip.ParseAddrPort(value)
			if err != nil || server.Port() == 0 || !server.Addr().IsValid() || server.Addr().IsUnspecified() {
				return request, uapiErrorf(ipc.IpcErrorInvalid, "stun: invalid endpoint %q", value)
			}
			request.Server = netip.AddrPortFrom(server.Addr().Unmap(), server.Port())
			hasServer = true
		case "timeout_ms":
			milliseconds, err := strconv.ParseUint(value, 10, 32)
			timeout := time.Duration(milliseconds) * time.Millisecond
			if err != nil || milliseconds == 0 || timeout > maxStunTimeout {
				return request, uapiErrorf(ipc.IpcErrorInvalid, "stun: invalid timeout_ms %q", value)
			}
			request.Timeout = timeout
		default:
			return request, uapiErrorf(ipc.IpcErrorInvalid, "stun: unknown key %q", key)
		}
	}
	if !hasServer {
		return request, uapiErrorf(ipc.IpcErrorInvalid, "stun: no endpoint given")
	}
	return request, nil
}

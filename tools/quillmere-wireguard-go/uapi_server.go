package main

import (
	"bufio"
	"errors"
	"fmt"
	"net"

	"golang.zx2c4.com/wireguard/device"
	"golang.zx2c4.com/wireguard/ipc"
)

// UapiServer answers one UAPI connection. It repeats the device's own request loop because that
// loop closes the connection on any operation it does not know, which would leave no room for
// "stun=1".
type UapiServer struct {
	device *device.Device
	stun   *StunBind
	logger *device.Logger
}

// Both the device's errors and ours carry the number for the "errno=" line.
type uapiErrorCode interface {
	ErrorCode() int64
}

func (server *UapiServer) Serve(connection net.Conn) {
	defer connection.Close()
	stream := bufio.NewReadWriter(bufio.NewReader(connection), bufio.NewWriter(connection))
	for {
		// ReadSlice bounds a line by the reader's buffer; a longer one ends the connection.
		line, err := stream.ReadSlice('\n')
		if err != nil {
			return
		}
		switch operation := string(line); operation {
		case "set=1\n":
			err = server.device.IpcSetOperation(stream.Reader)
		case "get=1\n":
			var next byte
			if next, err = stream.ReadByte(); err != nil {
				return
			}
			if next != '\n' {
				err = uapiErrorf(ipc.IpcErrorInvalid, "trailing character in UAPI get: %q", next)
				break
			}
			err = server.device.IpcGetOperation(stream.Writer)
		case "stun=1\n":
			var lines []string
			if lines, err = readRequestLines(stream.Reader); err != nil {
				return
			}
			err = server.answerStun(stream.Writer, lines)
		default:
			server.logger.Errorf("invalid UAPI operation: %q", operation)
			return
		}
		if err := server.writeStatus(stream.Writer, err); err != nil {
			return
		}
	}
}

func (server *UapiServer) answerStun(out *bufio.Writer, lines []string) error {
	request, err := ParseStunRequest(lines)
	if err != nil {
		return err
	}
	mapped, err := server.stun.BindingRequest(request.Server, request.Timeout)
	if err != nil {
		return err
	}
	server.logger.Verbosef("STUN: %v maps our socket to %v", request.Server, mapped)
	_, err = fmt.Fprintf(out, "endpoint=%s\n", mapped)
	return err
}

func (server *UapiServer) writeStatus(out *bufio.Writer, err error) error {
	code := int64(0)
	if err != nil {
		var coded uapiErrorCode
		if errors.As(err, &coded) {
			code = coded.ErrorCode()
		} else {
			code = ipc.IpcErrorUnknown
		}
		server.logger.Errorf("%v", err)
	}
	fmt.Fprintf(out, "errno=%d\n\n", code)
	return out.Flush()
}

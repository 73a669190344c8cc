package main

import (
	"crypto/rand"
	"errors"
	"net"
	"net/netip"
	"sync"
	"syscall"
	"time"

	"golang.zx2c4.com/wireguard/conn"
	"golang.zx2c4.com/wireguard/ipc"
)

// RFC 5389's first retransmission time-out; it doubles after every retransmission.
const initialStunRetransmit = 500 * time.Millisecond

// StunBind is the device's UDP bind with one addition: a STUN Binding request can go out of the
// very socket WireGuard listens on, so the answer shows the public mapping of the tunnel's port,
// and that answer is taken out of the receive path before WireGuard sees it.
type StunBind struct {
	conn.Bind
	mutex   sync.Mutex
	waiting map[StunTransactionID]chan stunReply
}

type stunReply struct {
	datagram []byte
	source   netip.AddrPort
}

func NewStunBind(inner conn.Bind) *StunBind {
	return &StunBind{Bind: inner, waiting: make(map[StunTransactionID]chan stunReply)}
}

func (bind *StunBind) Open(port uint16) ([]conn.ReceiveFunc, uint16, error) {
	receivers, actualPort, err := bind.Bind.Open(port)
	if err != nil {
		return nil, 0, err
	}
	diverting := make([]conn.ReceiveFunc, len(receivers))
	for i, receive := range receivers {
		diverting[i] = bind.divert(receive)
	}
	return diverting, actualPort, nil
}

func (bind *StunBind) divert(receive conn.ReceiveFunc) conn.ReceiveFunc {
	return func(buffer []byte) (int, conn.Endpoint, error) {
		for {
			n, source, err := receive(buffer)
			if err != nil || !bind.claim(buffer[:n], source) {
				return n, source, err
			}
		}
	}
}

// claim takes a datagram that answers one of our waiting requests; everything else goes on to
// WireGuard, which drops what it does not understand.
func (bind *StunBind) claim(datagram []byte, source conn.Endpoint) bool {
	id, isStun := StunTransactionOf(datagram)
	if !isStun {
		return false
	}
	bind.mutex.Lock()
	replies, ours := bind.waiting[id]
	bind.mutex.Unlock()
	if !ours {
		return false
	}
	sourceAddress, _ := netip.ParseAddrPort(source.DstToString())
	select {
	case replies <- stunReply{datagram: append([]byte(nil), datagram...), source: sourceAddress}:
	default:
		// An answer to a retransmission while the first one is still being read.
	}
	return true
}

// BindingRequest asks the STUN server for the public address and port of the device's socket,
// retransmitting until the time-out runs out.
func (bind *StunBind) BindingRequest(server netip.AddrPort, timeout time.Duration) (netip.AddrPort, error) {
	destination, err := bind.Bind.ParseEndpoint(server.String())
	if err != nil {
		return netip.AddrPort{}, uapiErrorf(ipc.IpcErrorInvalid, "stun: cannot send to %v: %v", server, err)
	}
	var id StunTransactionID
	if _, err := rand.Read(id[:]); err != nil {
		return netip.AddrPort{}, uapiErrorf(ipc.IpcErrorIO, "stun: no transaction id: %v", err)
	}
	replies := bind.expect(id)
	defer bind.forget(id)

	request := NewBindingRequest(id)
	deadline := time.NewTimer(timeout)
	defer deadline.Stop()
	retransmit := time.NewTimer(0)
	defer retransmit.Stop()
	retransmitAfter := initialStunRetransmit
	for {
		select {
		case <-retransmit.C:
			if err := bind.Bind.Send(request, destination); err != nil {
				return netip.AddrPort{}, sendFailure(server, err)
			}
			retransmit.Reset(retransmitAfter)
			retransmitAfter *= 2
		case reply := <-replies:
			if reply.source != server {
				continue
			}
			mapped, err := ParseBindingResponse(reply.datagram, id)
			if errors.Is(err, errStunMalformed) {
				continue
			}
			if err != nil {
				return netip.AddrPort{}, uapiErrorf(ipc.IpcErrorProtocol, "stun: %v answered: %v", server, err)
			}
			return mapped, nil
		case <-deadline.C:
			return netip.AddrPort{}, uapiErrorf(-int64(syscall.ETIMEDOUT), "stun: no answer from %v within %v",
				server, timeout)
		}
	}
}

func (bind *StunBind) expect(id StunTransactionID) chan stunReply {
	replies := make(chan stunReply, 1)
	bind.mutex.Lock()
	defer bind.mutex.Unlock()
	bind.waiting[id] = replies
	return replies
}

func (bind *StunBind) forget(id StunTransactionID) {
	bind.mutex.Lock()
	defer bind.mutex.Unlock()
	delete(bind.waiting, id)
}

func sendFailure(server netip.AddrPort, err error) error {
	if errors.Is(err, net.ErrClosed) {
		return uapiErrorf(-int64(syscall.ENOTCONN), "stun: the WireGuard socket is not open (interface down?)")
	}
	var errno syscall.Errno
	if errors.As(err, &errno) {
		return uapiErrorf(-int64(errno), "stun: sending to %v: %v", server, err)
	}
	return uapiErrorf(ipc.IpcErrorIO, "stun: sending to %v: %v", server, err)
}

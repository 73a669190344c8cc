// quillmere-wireguard-go INTERFACE
//
// Runs a userspace WireGuard device on the TUN interface INTERFACE in the foreground and serves
// its UAPI on /var/run/wireguard/INTERFACE.sock, with one private operation beside "get=1" and
// "set=1": "stun=1" asks a STUN server for the public mapping of the device's own UDP socket.
package main

import (
	"fmt"
	"os"
	"os/signal"
	"strings"
	"syscall"

	"golang.zx2c4.com/wireguard/conn"
	"golang.zx2c4.com/wireguard/device"
	"golang.zx2c4.com/wireguard/ipc"
	"golang.zx2c4.com/wireguard/tun"
)

const (
	exitSetupFailed = 1
	exitUsage       = 2
	// Linux interface names hold at most IFNAMSIZ - 1 bytes.
	maxInterfaceNameBytes = 15
)

// The name becomes part of the UAPI socket path, so it must not reach outside the socket directory.
func isUsableInterfaceName(name string) bool {
	return name != "" && len(name) <= maxInterfaceNameBytes && name != "." && name != ".." &&
		!strings.ContainsAny(name, "/ \t\n\r\x00:")
}

func logLevelFromEnvironment() int {
	switch os.Getenv("LOG_LEVEL") {
	case "verbose", "debug":
		return device.LogLevelVerbose
	case "silent":
		return device.LogLevelSilent
	}
	return device.LogLevelError
}

func main() {
	if len(os.Args) != 2 || !isUsableInterfaceName(os.Args[1]) {
		fmt.Fprintf(os.Stderr, "usage: %s INTERFACE\n", os.Args[0])
		os.Exit(exitUsage)
	}
	os.Exit(run(os.Args[1]))
}

func run(interfaceName string) int {
	logger := device.NewLogger(logLevelFromEnvironment(), fmt.Sprintf("(%s) ", interfaceName))
	// Before the socket appears: a stop that comes as soon as the socket is seen must still end us cleanly.
	terminate := make(chan os.Signal, 1)
	signal.Notify(terminate, syscall.SIGTERM, os.Interrupt)

	tunDevice, err := tun.CreateTUN(interfaceName, device.DefaultMTU)
	if err != nil {
		logger.Errorf("Failed to create TUN device: %v", err)
		return exitSetupFailed
	}
	uapiFile, err := ipc.UAPIOpen(interfaceName)
	if err != nil {
		logger.Errorf("UAPI listen error: %v", err)
		tunDevice.Close()
		return exitSetupFailed
	}

	bind := NewStunBind(conn.NewDefaultBind())
	wireguard := device.NewDevice(tunDevice, bind, logger)
	defer wireguard.Close()
	uapi, err := ipc.UAPIListen(interfaceName, uapiFile)
	if err != nil {
		logger.Errorf("Failed to listen on uapi socket: %v", err)
		return exitSetupFailed
	}
	defer uapi.Close()

	server := &UapiServer{device: wireguard, stun: bind, logger: logger}
	listenerFailed := make(chan error, 1)
	go func() {
		for {
			connection, err := uapi.Accept()
			if err != nil {
				listenerFailed <- err
				return
			}
			go server.Serve(connection)
		}
	}()
	logger.Verbosef("UAPI listener started")

	select {
	case received := <-terminate:
		logger.Verbosef("Shutting down on %v", received)
	case err := <-listenerFailed:
		logger.Errorf("UAPI listener stopped: %v", err)
	case <-wireguard.Wait():
		logger.Verbosef("Device closed")
	}
	return 0
}

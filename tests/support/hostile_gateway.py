#!/usr/bin/env python3
"""A LAN gateway that answers UPnP IGD and NAT-PMP with hostile values, for the NAT lab's router.

Usage: hostile_gateway.py LAN_ADDRESS NATPMP_PUBLIC_ADDRESS
It claims to be a connected Internet gateway; its external address is a public one in every odd-numbered
answer (which passes miniupnpc's own check in UPNP_GetValidIGD) and a multicast one in every even-numbered
answer (what a caller asking right after the discovery gets). It answers every
port-mapping query with another LAN host's entry whose description is long and full of control bytes,
accepts every mapping, and over NAT-PMP reports the given public address and maps a public port other than the
one asked for. Every SOAP action it receives is printed.
"""
import http.server
import socket
import socketserver
import struct
import sys
import threading

LAN = sys.argv[1]
NATPMP_PUBLIC = sys.argv[2]
HTTP_PORT = 49152
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
DESCRIPTION = f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><friendlyName>hostile</friendlyName>
<UDN>uuid:0f0e0d0c-0b0a-0908-0706-050403020100</UDN><deviceList>
<device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><UDN>uuid:1</UDN><serviceList>
<service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList><deviceList>
<device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><UDN>uuid:2</UDN><serviceList>
<service><serviceType>{SERVICE}</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service>
</serviceList></device></deviceList></device></deviceList></device></root>"""
ANSWERS = {
    "GetStatusInfo": "<NewConnectionStatus>Connected</NewConnectionStatus>"
                     "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>1</NewUptime>",
    "GetSpecificPortMappingEntry": "<NewInternalPort>33535</NewInternalPort><NewInternalClient>10.250.20.99"
                                   "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>"
                                   + "\x07\x1b[31m" * 40 + "x" * 400 + "</NewPortMappingDescription>"
                                   "<NewLeaseDuration>3600</NewLeaseDuration>",
    "AddPortMapping": "",
    "DeletePortMapping": "",
}


EXTERNAL_ADDRESSES = ["192.0.3.1", "224.1.2.3"]
external_asked = 0
external_lock = threading.Lock()


def external_address():
    global external_asked
    with external_lock:
        external_asked += 1
        return EXTERNAL_ADDRESSES[(external_asked - 1) % 2]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, content_type="text/xml"):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.reply(DESCRIPTION)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        print("SOAP", action, flush=True)
        body = ANSWERS.get(action, "")
        if action == "GetExternalIPAddress":
            body = f"<NewExternalIPAddress>{external_address()}</NewExternalIPAddress>"
        self.reply('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
                   f'<u:{action}Response xmlns:u="{SERVICE}">{body}</u:{action}Response>'
                   '</s:Body></s:Envelope>')


def ssdp():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton("239.255.255.250") + socket.inet_aton(LAN))
    while True:
        data, sender = sock.recvfrom(2048)
        if not data.startswith(b"M-SEARCH"):
            continue
        st = next((line.split(b":", 1)[1].strip() for line in data.split(b"\r\n") if line.upper().startswith(b"ST:")),
                  b"upnp:rootdevice")
        sock.sendto(b"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                    b"\r\nUSN: uuid:0f0e0d0c-0b0a-0908-0706-050403020100::" + st +
                    f"\r\nEXT:\r\nLOCATION: http://{LAN}:{HTTP_PORT}/rootDesc.xml\r\n\r\n".encode(), sender)


def natpmp():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((LAN, 5351))
    while True:
        data, sender = sock.recvfrom(64)
        if len(data) >= 2 and data[1] == 0:
            sock.sendto(struct.pack("!BBHI4s", 0, 128, 0, 1, socket.inet_aton(NATPMP_PUBLIC)), sender)
        elif len(data) >= 12:
            private_port = struct.unpack("!H", data[4:6])[0]
            sock.sendto(struct.pack("!BBHIHHI", 0, 128 + data[1], 0, 1, private_port, private_port + 1, 3600), sender)


class Server(http.server.ThreadingHTTPServer):
    # The standard bind looks its own address up in DNS; the lab's namespaces may not reach the machine's resolver,
    # and waiting out its time-outs outlasts the tests.
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


threading.Thread(target=ssdp, daemon=True).start()
threading.Thread(target=natpmp, daemon=True).start()
server = Server((LAN, HTTP_PORT), Handler)
print("serving", flush=True)
server.serve_forever()

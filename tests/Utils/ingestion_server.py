"""A crash-report ingestion endpoint for tests: stores each multipart POST's parts in a folder.

Usage: ingestion_server.py OUTPUT_DIR [HTTP_STATUS]. Prints the port it listens on (127.0.0.1).
Each request N leaves N_<part name> files and N_meta.json (content types and file names of the parts).
"""
import email.parser
import email.policy
import http.server
import json
import os
import sys

output_dir = sys.argv[1]
status = int(sys.argv[2]) if len(sys.argv) > 2 else 200


class Handler(http.server.BaseHTTPRequestHandler):
    requests_seen = 0

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        header = b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n"
        message = email.parser.BytesParser(policy=email.policy.default).parsebytes(header + body)
        number = Handler.requests_seen
        Handler.requests_seen += 1
        meta = {"path": self.path, "parts": []}
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            meta["parts"].append({"name": name, "filename": part.get_filename(),
                                  "contentType": part.get_content_type()})
            with open(os.path.join(output_dir, f"{number}_{name}"), "wb") as stored:
                stored.write(part.get_payload(decode=True))
        with open(os.path.join(output_dir, f"{number}_meta.json"), "w") as stored:
            json.dump(meta, stored)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_port, flush=True)
server.serve_forever()

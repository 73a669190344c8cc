#!/usr/bin/env python3
"""Drives a real QuillmereHelper over its command socket with a frame codec of its own.

Run as: QuillmereHelperDaemonTest.py --helper PATH [--nsexec PATH] [unittest options]
As root, each helper runs in a network namespace of its own (through the test tools' quillmere-nsexec)
with a resolver file of its own, so that nothing it does reaches the machine.
The same file is also the client that runs under another uid:
        QuillmereHelperDaemonTest.py --request SOCKET TEXT   (prints the reply, or CLOSED)
"""
import argparse
import fcntl
import itertools
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HELPER = None
NSEXEC = None
NAMESPACE_NUMBERS = itertools.count()
MAX_PAYLOAD_BYTES = 1048576
# The helper's read time limit for a frame that has begun to arrive.
FRAME_READ_LIMIT_SECONDS = 5.0
REPLY_WAIT_SECONDS = 10.0
# Connections the helper keeps at once.
MAX_CONNECTIONS = 16
NOBODY_ID = 65534
USERS_GROUP_ID = 100


def encode_frame(text):
    payload = text.encode("utf-16-le", "surrogatepass")
    return struct.pack("<I", len(payload)) + payload


class Client:
    """One connection to the helper."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(REPLY_WAIT_SECONDS)
        try:
            self.sock.connect(path)
        except OSError:
            self.sock.close()
            raise

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def _read_exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def read_reply(self):
        """The reply text, or None when the helper closed the connection instead."""
        try:
            header = self._read_exact(4)
        except ConnectionResetError:
            return None
        if header is None:
            return None
        (length,) = struct.unpack("<I", header)
        if length > MAX_PAYLOAD_BYTES or length % 2:
            raise AssertionError("helper sent a bad frame length %d" % length)
        body = self._read_exact(length)
        if body is None:
            raise AssertionError("helper closed the connection inside a reply")
        return body.decode("utf-16-le")

    def request(self, text):
        self.send_raw(encode_frame(text))
        return self.read_reply()


class HelperDaemon:
    """A QuillmereHelper started in a scratch directory (and, as root, a network namespace) of its own."""

    def __init__(self, extra_arguments=(), socket_path=None, stdout=subprocess.DEVNULL, prepare_state=None):
        """prepare_state(directory), when given, sets up the state directory and returns its path."""
        self.directory = tempfile.mkdtemp(prefix="quillmere-helper-test-")
        # Other users must reach the socket for the caller checks.
        os.chmod(self.directory, 0o755)
        self.socket_path = socket_path or os.path.join(self.directory, "run", "helper.sock")
        self.log_directory = os.path.join(self.directory, "log")
        self.namespace = None
        if os.geteuid() == 0 and NSEXEC:
            self.namespace = "qhelpertest-%d-%d" % (os.getpid(), next(NAMESPACE_NUMBERS))
            subprocess.run(["ip", "netns", "add", self.namespace], check=True)
        self.state_directory = (prepare_state or (lambda directory: os.path.join(directory, "state")))(self.directory)
        self.process = self.start(["--socket", self.socket_path, "--log-dir", self.log_directory,
                                   "--state-dir", self.state_directory] + list(extra_arguments), stdout)

    def start(self, arguments, stdout=subprocess.DEVNULL):
        """The helper with these arguments, isolated like this daemon."""
        resolver_file = os.path.join(self.directory, "resolv.conf")
        with open(resolver_file, "w", encoding="ascii") as resolver:
            resolver.write("nameserver 127.0.0.1\n")
        environment = dict(os.environ, QUILLMERE_RESOLV_CONF=resolver_file)
        command = [HELPER] + arguments
        if self.namespace:
            wireguard_directory = os.path.join(self.directory, "wireguard")
            os.makedirs(wireguard_directory, exist_ok=True)
            command = [NSEXEC, "--netns", self.namespace, "--wireguard-dir", wireguard_directory,
                       "--resolver-file", resolver_file, "--"] + command
        return subprocess.Popen(command, env=environment, stdout=stdout, stderr=subprocess.DEVNULL)

    def wait_until_serving(self):
        deadline = time.monotonic() + REPLY_WAIT_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("helper exited early with code %d" % self.process.returncode)
            try:
                client = Client(self.socket_path)
                reply = client.request("PING")
                client.close()
                if reply == "PONG":
                    return self
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError("helper did not start serving " + self.socket_path)

    def log_text(self):
        text = ""
        if os.path.isdir(self.log_directory):
            for name in sorted(os.listdir(self.log_directory)):
                with open(os.path.join(self.log_directory, name), encoding="utf-8", errors="replace") as log:
                    text += log.read()
        return text

    def stop(self, remove_directory=True):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(REPLY_WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.namespace:
            subprocess.run(["ip", "netns", "del", self.namespace], check=False)
            self.namespace = None
        if remove_directory:
            shutil.rmtree(self.directory, ignore_errors=True)


def require_root(test):
    """Caller checks need another uid; without root they are skipped, except in CI where they fail."""
    if os.geteuid() == 0 or os.environ.get("CI") == "true":
        return test
    return unittest.skip("needs root to run clients under other uids")(test)


class CommandRepliesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = HelperDaemon().wait_until_serving()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def setUp(self):
        self.client = Client(self.daemon.socket_path)

    def tearDown(self):
        self.client.close()

    def test_every_command_answers_with_its_reply_word(self):
        # Each request gets one of its command's reply words; which one depends on the machine the
        # helper works on, never on the transport.
        cases = [
            ("PING", "PONG"),
            ("STATUS", "OK"),
            ("GET_CONFIGURATION utun9", "CONFIGURATION (.|\n)*"),
            ("GET_CONFIGURATION  utun9 ", "CONFIGURATION (.|\n)*"),
            ("GET_HEALTH_CHECK_DATA utun9", 'HEALTH_CHECK_DATA \\{"healthChecks":\\[\\]\\}'),
            ("RESET_HELPER", "HELPER_RESET"),
            ("RESERVE_UDP_PORT 51820", "UDP_PORT_RESERVED|UDP_PORT_RESERVE_FAILED"),
            ("RESERVE_UDP_PORT abc", "UDP_PORT_RESERVE_FAILED"),
            ("STUN_BIND", "STUN_INVALID_ARGS"),
            ("STUN_BIND 0 127.0.0.1 3478", "STUN_INVALID_ARGS"),
            ("STUN_BIND 40000 127.0.0.1 3478", "STUN_FAILED|STUN_RESULT .+"),
            ("NAT_TYPE_CHECK 0", "NAT_TYPE_FAILED|NAT_TYPE BEHAVIOR_\\w+ FILTERING_\\w+ .*"),
            ("CREATE_INTERFACE utun1234", "INTERFACE_CREATION_FAILED"),
            ("CREATE_INTERFACE utunX", "INTERFACE_CREATION_FAILED"),
            ("REMOVE_INTERFACE utun9", "NOT_FOUND"),
            ("BLACKHOLE_IPV6 utun9 fd7e:5c09:e1a5::2/128 ::/1 8000::/1", "IPV6_BLACKHOLED|IPV6_BLACKHOLE_FAILED"),
            ("BLACKHOLE_IPV6 eth0 fd7e:5c09:e1a5::2/128 ::/1", "IPV6_BLACKHOLE_FAILED"),
            ("SET_DNS utun9 10.8.0.1", "DNS_SET|DNS_SET_FAILED"),
            ("SET_DNS utun9 not-an-address", "DNS_SET_FAILED"),
            ("CONFIGURE_INTERFACE utun9 10.8.0.2/16 10.8.0.0/16",
             "INTERFACE_CONFIGURED( NAT_UNAVAILABLE .+)?|INTERFACE_CONFIGURATION_FAILED"),
            ("SET_INCREMENTAL_CONFIGURATION utun9\nlisten_port=51820\n\n",
             "CONFIGURATION_SET|CONFIGURATION_FAILED( PORT_IN_USE)?"),
            ("SET_CONFIGURATION utun9\nlisten_port=51820\n\n", "CONFIGURATION_SET|CONFIGURATION_FAILED( PORT_IN_USE)?"),
            ("SET_SERVER_ENDPOINT_IP 192.0.2.10 utun9", "SERVER_ENDPOINT_IP_SET|SERVER_ENDPOINT_IP_FAILED"),
            ("ADD_ROUTING_EXCEPTION 192.0.2.10 utun9", "ROUTING_EXCEPTION_ADDED|ROUTING_EXCEPTION_FAILED"),
            ("REMOVE_ROUTING_EXCEPTION 192.0.2.10 utun9",
             "ROUTING_EXCEPTION_REMOVED|ROUTING_EXCEPTION_REMOVAL_FAILED"),
            ("REMOVE_ROUTING_EXCEPTION not-an-address utun9", "ROUTING_EXCEPTION_REMOVAL_FAILED"),
            ("UPDATE_ROUTING_EXCEPTIONS_FOR_INTERFACE utun9", "ROUTING_EXCEPTIONS_UPDATED|ROUTING_EXCEPTIONS_UPDATE_FAILED"),
        ]
        for request, reply in cases:
            with self.subTest(request=request):
                self.assertRegex(self.client.request(request), "^(%s)$" % reply)

    def test_requests_that_are_no_command_get_unknown_command(self):
        for request in ["PING ", "STATUS x", "STATUS ", "SHUTDOWN now", "GET_CONFIGURATION", "ping",
                        "GET_STATUS utun0", "GET_PEER_STATUS utun0 abc", "GET_PEER_STATS utun0 abc",
                        "GET_INTERFACE_STATS utun0", "LIST_PEERS utun0", "CONFIGURE_INTERFACE", "\u00e9t\u00e9"]:
            with self.subTest(request=request):
                self.assertEqual(self.client.request(request), "UNKNOWN_COMMAND")

    def test_configure_interface_argument_errors_answer_the_failure_word(self):
        for request in ["CONFIGURE_INTERFACE utun9 10.8.0.2/16", "CONFIGURE_INTERFACE utun9",
                        "CONFIGURE_INTERFACE ", "CONFIGURE_INTERFACE eth0 10.8.0.2/16 10.8.0.0/16",
                        "CONFIGURE_INTERFACE utun9 10.8.0.300/16 10.8.0.0/16"]:
            with self.subTest(request=request):
                self.assertEqual(self.client.request(request), "INTERFACE_CONFIGURATION_FAILED")

    def test_nat_type_check_runs_in_the_background_and_reports_its_result(self):
        self.assertEqual(self.client.request("NAT_TYPE_CHECK_ASYNC 0"), "NAT_TYPE_PENDING")
        deadline = time.monotonic() + REPLY_WAIT_SECONDS
        reply = "NAT_TYPE_PENDING"
        while reply == "NAT_TYPE_PENDING" and time.monotonic() < deadline:
            reply = self.client.request("NAT_TYPE_RESULT")
            time.sleep(0.05)
        self.assertRegex(reply, "^(NAT_TYPE_FAILED|NAT_TYPE BEHAVIOR_\\w+ FILTERING_\\w+ .*)$")
        # The result stays until the next check starts.
        self.assertEqual(self.client.request("NAT_TYPE_RESULT"), reply)

    def test_key_values_never_reach_the_log(self):
        secret = "a1" * 32
        request = "SET_CONFIGURATION utun9\nprivate_key=%s\nlisten_port=1\npublic_key=%s\npreshared_key=%s\n\n" % (
            secret, "b2" * 32, "c3" * 32)
        self.assertRegex(self.client.request(request), "^CONFIGURATION_")
        log = self.daemon.log_text()
        self.assertIn("private_key=(redacted)", log)
        self.assertNotIn(secret, log)
        self.assertNotIn("c3" * 32, log)

    def test_a_request_cannot_forge_a_log_line(self):
        forged = "[2026-01-01 00:00:00.000 +0000] [CRITICAL] [MainThread] forged by a caller"
        self.assertEqual(self.client.request("PING\n" + forged + "\r\x1b[2J"), "UNKNOWN_COMMAND")
        lines = self.daemon.log_text().splitlines()
        self.assertFalse([line for line in lines if line.startswith(forged)])
        self.assertTrue([line for line in lines if ("PING\\n" + forged + "\\r\\x1b[2J") in line])

    def test_frame_of_the_largest_size_is_served(self):
        filler = "X" * (MAX_PAYLOAD_BYTES // 2)
        self.assertEqual(len(filler.encode("utf-16-le")), MAX_PAYLOAD_BYTES)
        self.assertEqual(self.client.request(filler), "UNKNOWN_COMMAND")
        self.assertEqual(self.client.request("PING"), "PONG")

    def test_one_trailing_nul_is_dropped(self):
        self.assertEqual(self.client.request("PING\0"), "PONG")
        self.assertEqual(self.client.request("PING\0\0"), "UNKNOWN_COMMAND")
        self.assertEqual(self.client.request("STATUS\0"), "OK")

    def test_a_frame_sent_byte_by_byte_is_one_request(self):
        for byte in encode_frame("STATUS"):
            self.client.send_raw(bytes([byte]))
            time.sleep(0.002)
        self.assertEqual(self.client.read_reply(), "OK")

    def test_bad_frames_close_only_their_connection(self):
        bad_frames = {
            "count 1048577": struct.pack("<I", MAX_PAYLOAD_BYTES + 1),
            "count 0": struct.pack("<I", 0),
            "odd count": struct.pack("<I", 3) + b"abc",
            "only a NUL": encode_frame("\0"),
            "lone low surrogate": encode_frame("PI\udc00NG"),
            "high surrogate at the end": encode_frame("PING\ud800"),
        }
        for name, frame in bad_frames.items():
            with self.subTest(frame=name):
                client = Client(self.daemon.socket_path)
                client.send_raw(frame)
                self.assertIsNone(client.read_reply())
                client.close()
                self.assertEqual(self.client.request("PING"), "PONG")
        self.assertIn("Message too large received on pipe: 1048577 bytes (max: 1MB)", self.daemon.log_text())

    def test_a_stalled_client_does_not_hold_up_others(self):
        stalled = Client(self.daemon.socket_path)
        frame = encode_frame("STATUS")
        stalled.send_raw(frame[:len(frame) // 2])
        started = time.monotonic()
        other = Client(self.daemon.socket_path)
        self.assertEqual(other.request("PING"), "PONG")
        self.assertLess(time.monotonic() - started, FRAME_READ_LIMIT_SECONDS)
        other.close()
        # The stalled connection itself is closed once its frame is overdue.
        stalled.sock.settimeout(FRAME_READ_LIMIT_SECONDS + 5)
        self.assertIsNone(stalled.read_reply())
        self.assertGreaterEqual(time.monotonic() - started, FRAME_READ_LIMIT_SECONDS - 0.5)
        stalled.close()

    def test_idle_connections_in_every_slot_do_not_lock_callers_out(self):
        idle = [Client(self.daemon.socket_path) for _ in range(MAX_CONNECTIONS)]
        try:
            for _ in range(3):
                newcomer = Client(self.daemon.socket_path)
                self.assertEqual(newcomer.request("PING"), "PONG")
                newcomer.close()
            # The connection idle longest made room; one that has just been served stays.
            self.assertEqual(idle[-1].request("STATUS"), "OK")
            self.assertIn("to make room for a new client", self.daemon.log_text())
        finally:
            for client in idle:
                client.close()

    def test_an_idle_connection_stays_open_and_does_not_block_others(self):
        idle = Client(self.daemon.socket_path)
        self.assertEqual(self.client.request("PING"), "PONG")
        self.assertEqual(idle.request("STATUS"), "OK")
        idle.close()


class CallerCheckTest(unittest.TestCase):
    """Only root and members of the allowed group may drive the helper."""

    def request_as(self, daemon, uid, gid, groups, text="PING"):
        # The client script must be readable by the other user, so it runs from the daemon's directory.
        script = os.path.join(daemon.directory, "client.py")
        shutil.copy(os.path.abspath(__file__), script)
        os.chmod(script, 0o755)
        group_option = "--groups=" + ",".join(str(g) for g in groups) if groups else "--clear-groups"
        command = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, group_option,
                   "/usr/bin/python3", script, "--request", daemon.socket_path, text]
        result = subprocess.run(command, capture_output=True, text=True, timeout=REPLY_WAIT_SECONDS * 2)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    @require_root
    def test_default_group_serves_root_only(self):
        daemon = HelperDaemon().wait_until_serving()
        try:
            # Opened for the test, so that the refusal comes from the helper and not from the file mode.
            os.chmod(daemon.socket_path, 0o666)
            self.assertEqual(self.request_as(daemon, NOBODY_ID, NOBODY_ID, []), "CLOSED")
            self.assertEqual(self.request_as(daemon, NOBODY_ID, NOBODY_ID, [], "SHUTDOWN"), "CLOSED")
            self.assertEqual(self.request_as(daemon, 0, 0, []), "PONG")
            self.assertIsNone(daemon.process.poll())
            self.assertIn("neither root nor a member of group quillmere", daemon.log_text())
        finally:
            daemon.stop()

    @require_root
    def test_members_of_the_allowed_group_are_served(self):
        daemon = HelperDaemon(["--group", "users"]).wait_until_serving()
        try:
            os.chmod(daemon.socket_path, 0o666)
            self.assertEqual(self.request_as(daemon, NOBODY_ID, NOBODY_ID, [USERS_GROUP_ID]), "PONG")
            self.assertEqual(self.request_as(daemon, NOBODY_ID, USERS_GROUP_ID, []), "PONG")
            self.assertEqual(self.request_as(daemon, NOBODY_ID, NOBODY_ID, []), "CLOSED")
        finally:
            daemon.stop()

    @require_root
    def test_with_a_uid_that_user_and_root_alone_are_served(self):
        daemon = HelperDaemon(["--uid", str(NOBODY_ID)]).wait_until_serving()
        try:
            status = os.stat(daemon.socket_path)
            self.assertEqual((status.st_uid, status.st_mode & 0o777), (NOBODY_ID, 0o600))
            os.chmod(daemon.socket_path, 0o666)
            self.assertEqual(self.request_as(daemon, NOBODY_ID, NOBODY_ID, []), "PONG")
            self.assertEqual(self.request_as(daemon, 0, 0, []), "PONG")
            # Another user is refused whatever groups it holds, the user's own among them.
            self.assertEqual(self.request_as(daemon, NOBODY_ID - 1, NOBODY_ID, [NOBODY_ID, USERS_GROUP_ID]), "CLOSED")
            self.assertIn("neither root nor uid %d" % NOBODY_ID, daemon.log_text())
        finally:
            daemon.stop()

    @require_root
    def test_socket_is_not_open_to_everyone(self):
        daemon = HelperDaemon(["--group", "users"]).wait_until_serving()
        try:
            status = os.stat(daemon.socket_path)
            self.assertEqual(status.st_mode & 0o777, 0o660)
            self.assertEqual(status.st_gid, USERS_GROUP_ID)
            self.assertEqual(status.st_uid, 0)
        finally:
            daemon.stop()


class LifecycleTest(unittest.TestCase):
    def test_shutdown_answers_ok_and_the_process_ends(self):
        daemon = HelperDaemon().wait_until_serving()
        try:
            client = Client(daemon.socket_path)
            self.assertEqual(client.request("SHUTDOWN"), "OK")
            client.close()
            self.assertEqual(daemon.process.wait(3), 0)
            self.assertFalse(os.path.exists(daemon.socket_path))
            self.assertIn("Helper process exiting with code: 0", daemon.log_text())
        finally:
            daemon.stop()

    def test_stop_signals_end_the_service_cleanly(self):
        for stop_signal in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop_signal.name):
                daemon = HelperDaemon().wait_until_serving()
                try:
                    idle = Client(daemon.socket_path)
                    daemon.process.send_signal(stop_signal)
                    self.assertEqual(daemon.process.wait(3), 0)
                    self.assertIsNone(idle.read_reply())
                    idle.close()
                    self.assertFalse(os.path.exists(daemon.socket_path))
                    log = daemon.log_text()
                    self.assertIn("WireGuardHelperWin service is stopping...", log)
                    self.assertIn("Helper process exiting with code: 0", log)
                    self.assertIn("=== SESSION END:", log)
                finally:
                    daemon.stop()

    def test_the_helper_outlives_the_reader_of_its_console(self):
        daemon = HelperDaemon(stdout=subprocess.PIPE)
        try:
            daemon.wait_until_serving()
            daemon.process.stdout.close()
            # Every request writes console lines, now into a pipe that nobody reads.
            for _ in range(3):
                client = Client(daemon.socket_path)
                self.assertEqual(client.request("STATUS"), "OK")
                client.close()
            self.assertIsNone(daemon.process.poll())
            daemon.process.send_signal(signal.SIGTERM)
            self.assertEqual(daemon.process.wait(3), 0)
            self.assertIn("Helper process exiting with code: 0", daemon.log_text())
        finally:
            daemon.stop()

    def test_a_second_helper_does_not_take_over_a_served_socket(self):
        first = HelperDaemon().wait_until_serving()
        try:
            second = first.start(["--socket", first.socket_path, "--log-dir", os.path.join(first.directory, "second"),
                                  "--state-dir", os.path.join(first.directory, "second-state")])
            self.assertEqual(second.wait(REPLY_WAIT_SECONDS), 1)
            client = Client(first.socket_path)
            self.assertEqual(client.request("PING"), "PONG")
            client.close()
        finally:
            first.stop()

    def test_a_stale_socket_file_is_replaced(self):
        crashed = HelperDaemon().wait_until_serving()
        restarted = None
        try:
            crashed.process.kill()
            crashed.process.wait()
            crashed.stop(remove_directory=False)
            self.assertTrue(os.path.exists(crashed.socket_path))
            restarted = HelperDaemon(socket_path=crashed.socket_path).wait_until_serving()
            restarted.process.send_signal(signal.SIGTERM)
            self.assertEqual(restarted.process.wait(3), 0)
            self.assertFalse(os.path.exists(crashed.socket_path))
        finally:
            if restarted:
                restarted.stop()
            crashed.stop()

    def test_bad_command_line_is_refused(self):
        for arguments in (["--socket"], ["--bogus"], ["--log-dir", ""]):
            with self.subTest(arguments=arguments):
                result = subprocess.run([HELPER] + arguments, capture_output=True, text=True, timeout=10)
                self.assertEqual(result.returncode, 2)
                self.assertIn("Usage: QuillmereHelper", result.stderr)


class DirectoryTrustTest(unittest.TestCase):
    """The helper acts as root on what its state and log directories hold, so only root may change them."""

    @require_root
    def test_state_directories_others_could_change_are_refused(self):
        def writable_by_all(directory):
            state = os.path.join(directory, "state")
            os.mkdir(state)
            os.chmod(state, 0o777)
            return state

        def owned_by_nobody(directory):
            state = os.path.join(directory, "state")
            os.mkdir(state, 0o700)
            os.chown(state, NOBODY_ID, NOBODY_ID)
            return state

        def below_a_shared_directory(directory):
            shared = os.path.join(directory, "shared")
            os.mkdir(shared)
            os.chmod(shared, 0o777)
            return os.path.join(shared, "state")

        for prepare in (writable_by_all, owned_by_nobody, below_a_shared_directory):
            with self.subTest(case=prepare.__name__):
                daemon = HelperDaemon(prepare_state=prepare)
                try:
                    self.assertEqual(daemon.process.wait(REPLY_WAIT_SECONDS), 1)
                    self.assertIn("Refusing the state directory " + daemon.state_directory, daemon.log_text())
                finally:
                    daemon.stop()

    @require_root
    def test_a_held_state_lock_delays_but_never_stops_serving(self):
        def record_and_lock(directory):
            state = os.path.join(directory, "state")
            os.mkdir(state, 0o755)
            # A record that the start-up clean-up must change, so that it needs the lock.
            with open(os.path.join(state, "network.state"), "w", encoding="ascii") as record:
                record.write("NameResolutionPolicy=file\n")
            lock_path = os.path.join(state, "network.state.lock")
            with open(lock_path, "w", encoding="ascii"):
                pass
            os.chmod(lock_path, 0o644)
            self.lock = open(lock_path, "rb")
            fcntl.flock(self.lock, fcntl.LOCK_EX)
            return state

        daemon = HelperDaemon(prepare_state=record_and_lock)
        state = daemon.state_directory
        try:
            daemon.wait_until_serving()
            self.lock.close()
            status = os.stat(state)
            self.assertEqual((status.st_uid, status.st_mode & 0o7777), (0, 0o711))
            self.assertEqual(os.stat(os.path.join(state, "network.state.lock")).st_mode & 0o7777, 0o600)
            # Another user cannot even open the lock file, let alone hold its lock.
            opened = subprocess.run(["setpriv", "--reuid=%d" % NOBODY_ID, "--regid=%d" % NOBODY_ID, "--clear-groups",
                                     "/usr/bin/python3", "-c", "import sys; open(sys.argv[1], 'rb')",
                                     os.path.join(state, "network.state.lock")],
                                    capture_output=True, text=True, timeout=REPLY_WAIT_SECONDS)
            self.assertNotEqual(opened.returncode, 0)
            self.assertIn("PermissionError", opened.stderr)
            daemon.process.send_signal(signal.SIGTERM)
            self.assertEqual(daemon.process.wait(REPLY_WAIT_SECONDS), 0)
        finally:
            self.lock.close()
            daemon.stop()

    @require_root
    def test_a_log_directory_others_could_change_gets_no_log_file(self):
        daemon = None
        directory = tempfile.mkdtemp(prefix="quillmere-helper-test-")
        log_directory = os.path.join(directory, "log")
        os.mkdir(log_directory)
        os.chmod(log_directory, 0o777)
        try:
            daemon = HelperDaemon(["--log-dir", log_directory])
            daemon.wait_until_serving()
            client = Client(daemon.socket_path)
            self.assertEqual(client.request("PING"), "PONG")
            client.close()
            self.assertEqual(os.listdir(log_directory), [])
        finally:
            if daemon:
                daemon.stop()
            shutil.rmtree(directory, ignore_errors=True)


def request_once(socket_path, text):
    try:
        client = Client(socket_path)
        reply = client.request(text)
        client.close()
    except OSError:
        reply = None
    print("CLOSED" if reply is None else reply)


def main():
    global HELPER, NSEXEC
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--helper")
    parser.add_argument("--nsexec")
    parser.add_argument("--request", nargs=2, metavar=("SOCKET", "TEXT"))
    known, rest = parser.parse_known_args()
    if known.request:
        request_once(*known.request)
        return 0
    if not known.helper:
        parser.error("--helper PATH is required")
    HELPER = known.helper
    NSEXEC = known.nsexec
    return 0 if unittest.main(argv=[sys.argv[0]] + rest, exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

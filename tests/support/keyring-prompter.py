#!/usr/bin/python3
# Stands in for the person at gnome-keyring's dialogs on a test's session bus: it takes the system prompter's name,
# says "prompting TYPE" on its output when the keyring asks something, and answers only when its input says how:
# a line "cancel", "continue" (a confirmation), or "password WORDS" (sent through the keyring's secret exchange, as
# the real prompter does). A new keyring's password is then confirmed: the keyring asks "Store passwords
# unencrypted?" when the prompter rates no password strength, and this one rates none.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
import gi

gi.require_version("Gcr", "3")
from gi.repository import GLib, Gcr  # noqa: E402

PROMPTER_NAME = "org.gnome.keyring.SystemPrompter"
PROMPTER_PATH = "/org/gnome/keyring/Prompter"
PROMPTER_INTERFACE = "org.gnome.keyring.internal.Prompter"
CALLBACK_INTERFACE = "org.gnome.keyring.internal.Prompter.Callback"


def say(line):
    print(line, flush=True)


class Prompter(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PROMPTER_PATH)
        self.bus = bus
        self.pending = None  # (caller, callback path, exchange)
        self.exchanges = {}  # callback path: its prompting's secret exchange

    def send_ready(self, caller, callback, reply, exchange):
        self.bus.get_object(caller, callback, introspect=False).PromptReady(
            reply, dbus.Dictionary({}, signature="sv"), exchange, dbus_interface=CALLBACK_INTERFACE,
            reply_handler=lambda *_: None, error_handler=lambda error: say("callback failed %s" % error))

    @dbus.service.method(PROMPTER_INTERFACE, in_signature="o", out_signature="", sender_keyword="caller")
    def BeginPrompting(self, callback, caller=None):
        # The prompter opens the secret exchange; ready once the caller has this method's reply.
        secret_exchange = Gcr.SecretExchange.new(None)
        self.exchanges[callback] = secret_exchange
        GLib.idle_add(lambda: self.send_ready(caller, callback, "", secret_exchange.begin()) and False)

    @dbus.service.method(PROMPTER_INTERFACE, in_signature="osa{sv}s", out_signature="", sender_keyword="caller")
    def PerformPrompt(self, callback, kind, properties, exchange, caller=None):
        secret_exchange = self.exchanges[callback]
        secret_exchange.receive(exchange)
        self.pending = (caller, callback, secret_exchange)
        say("prompting %s: %s" % (kind, properties.get("message", "")))

    @dbus.service.method(PROMPTER_INTERFACE, in_signature="o", out_signature="", sender_keyword="caller")
    def StopPrompting(self, callback, caller=None):
        self.pending = None
        self.exchanges.pop(callback, None)
        self.bus.get_object(caller, callback, introspect=False).PromptDone(
            dbus_interface=CALLBACK_INTERFACE, reply_handler=lambda *_: None, error_handler=lambda *_: None)

    def answer(self, line):
        if self.pending is None:
            say("nothing to answer")
            return
        caller, callback, secret_exchange = self.pending
        self.pending = None
        if line == "continue":
            self.send_ready(caller, callback, "yes", secret_exchange.send(None, 0))
        elif line == "cancel":
            self.send_ready(caller, callback, "no", secret_exchange.send(None, 0))
        elif line.startswith("password "):
            password = line[len("password "):]
            self.send_ready(caller, callback, "yes", secret_exchange.send(password, len(password)))
        say("answered")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    prompter = Prompter(bus)
    name = dbus.service.BusName(PROMPTER_NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def on_input(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        prompter.answer(line.rstrip("\n"))
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
    say("ready")
    loop.run()
    del name


if __name__ == "__main__":
    main()

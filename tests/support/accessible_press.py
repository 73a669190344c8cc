#!/usr/bin/python3
"""Uses a running program's window the way assistive technology does, through AT-SPI.

accessible_press.py APPLICATION press BUTTON [NEAR]
    Among the showing, enabled push buttons and switches of APPLICATION named BUTTON, presses (a switch: flips)
    the one closest to an element whose name contains NEAR (for example a list row's label), or the only one
    when NEAR is not given.
accessible_press.py APPLICATION choose ITEM
    Clicks the showing combo box that offers ITEM, then clicks ITEM in the list it opens.
accessible_press.py APPLICATION click-switch SWITCH
    Clicks the middle of the showing check box or toggle named SWITCH with the mouse, as a person does.
accessible_press.py APPLICATION read-switch SWITCH
    Prints "on" or "off": the position of the showing check box or toggle named SWITCH.
accessible_press.py APPLICATION click-row-end LIST ROW
    Clicks the right end of row ROW of the LIST-th showing list of the window (both from 0, lists in the order of
    the window's tree), where a row's own button sits. Widgets placed in a list's rows are not offered to
    assistive technology, so only their place is known.
accessible_press.py APPLICATION read-list LIST
    Prints one line "ROW NAME<tab>DESCRIPTION" for each row of the LIST-th showing list, in the list's order, as a
    screen reader reads them.
accessible_press.py APPLICATION read-table TABLE
    Prints one line "TABLE " followed by JSON: the column titles ("columns") and, row by row, each cell's name and
    description ("rows") of the showing table named TABLE, as a screen reader reads them.
accessible_press.py APPLICATION type FIELD TEXT
    Replaces the text of the showing, enabled editable field named FIELD with TEXT, as a screen reader's user
    types it.
accessible_press.py APPLICATION read TEXT
    Prints the name of every showing element of APPLICATION whose name contains TEXT (a label's name is its
    text), one a line.
accessible_press.py APPLICATION read-value NAME
    Prints the description of every showing element of APPLICATION named NAME, one a line: the value a label
    named after its caption shows.
accessible_press.py APPLICATION read-extents NAME
    Prints one line "EXTENTS SX SY W H WX WY" for every showing element of APPLICATION named NAME: where its top
    left corner is on the screen (SX SY), its size, and where it is in its window (WX WY), as a screen reader learns
    them.
accessible_press.py APPLICATION watch TEXT
    Prints "watching" once it listens, then waits until an element whose name contains TEXT shows, however
    briefly (a notice that hides itself after seconds), prints its name and exits.
accessible_press.py APPLICATION watch-value NAME
    Prints "watching" once it listens, then the value of the element named NAME (a progress bar's percentage)
    each time it changes, one a line, and exits once it shows its maximum.
accessible_press.py APPLICATION follow
    Prints "watching" once it listens, then reads the window as a screen reader does until it is ended: the source
    of every event as the event comes, and every 30 ms the whole tree, pages not shown included, each element's
    name, description, role, states, extents, text and value asked of the program itself (nothing from a cache),
    printing "walked N" after each walk with how it went: the elements and questions, how long the walk took, the
    slowest answer, how many answers took over 100 ms, and the failed answers so far by their message.

Exit code 0 when done; 1 with the tree of the application on standard error when nothing fits.
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


PRESSABLE = (Atspi.Role.PUSH_BUTTON, Atspi.Role.CHECK_BOX, Atspi.Role.TOGGLE_BUTTON)


def children(node):
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            yield child


def showing(node):
    states = node.get_state_set()
    return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.ENABLED)


def walk(node):
    yield node
    for child in children(node):
        yield from walk(child)


def walk_showing(node):
    """Node and the elements below it that show. Hidden or disabled, an element's whole subtree is too and is not
    asked: most of a window's tree sits on pages not shown, and each question is a round trip to the program."""
    if not showing(node):
        return
    yield node
    for child in children(node):
        yield from walk_showing(child)


def names_contain(node, text):
    return any(text in (element.get_name() or "") for element in walk_showing(node))


def distance_to(button, text):
    """How many levels up from the button the nearest element named with the text sits; None when nowhere."""
    level = 0
    node = button
    while node is not None:
        if names_contain(node, text):
            return level
        node = node.get_parent()
        level += 1
    return None


def describe(node, depth=0):
    marker = "" if showing(node) else " (hidden)"
    lines = ["  " * depth + node.get_role_name() + ' "' + (node.get_name() or "") + '"' + marker]
    for child in children(node):
        lines.extend(describe(child, depth + 1))
    return lines


def vertical_scroll_bar_of(node):
    """The vertical scroll bar of the nearest element above node that scrolls it: a child of that element, or a
    child of one of its children (Qt keeps a scroll area's bars in containers of their own)."""
    parent = node.get_parent()
    while parent is not None:
        near = [grandchild for child in children(parent) for grandchild in [child, *children(child)]]
        for child in near:
            if child.get_role() == Atspi.Role.SCROLL_BAR and showing(child):
                extents = child.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
                if extents.height > extents.width:
                    return parent, child
        parent = parent.get_parent()
    return None, None


def middle_y(node):
    extents = node.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
    return extents.y + extents.height // 2


def scroll_into_view(node):
    """Moves the scroll bar of the node's scroll pane until the node's middle shows in the pane, as a person scrolls
    to a control below the window's edge before clicking it; waits until the page has moved."""
    pane, bar = vertical_scroll_bar_of(node)
    if pane is None:
        return
    area = pane.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
    middle = middle_y(node)
    if area.y <= middle < area.y + area.height:
        return
    value = bar.get_value_iface()
    if value is None:
        return
    wanted = value.get_current_value() + middle - (area.y + area.height // 2)
    value.set_current_value(max(value.get_minimum_value(), min(value.get_maximum_value(), wanted)))
    deadline = time.monotonic() + 5
    while middle_y(node) == middle and time.monotonic() < deadline:
        time.sleep(0.02)


def click(node):
    scroll_into_view(node)
    extents = node.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
    Atspi.generate_mouse_event(extents.x + extents.width // 2, extents.y + extents.height // 2, "b1c")



def press(programs, label, near):
    buttons = [
        node
        for program in programs
        for node in walk_showing(program)
        if node.get_role() in PRESSABLE and node.get_name() == label
    ]
    if near is not None:
        ranked = [(distance_to(button, near), index, button) for index, button in enumerate(buttons)]
        buttons = [button for level, _, button in sorted(r for r in ranked if r[0] is not None)]
    elif len(buttons) > 1:
        buttons = []
    if not buttons:
        return "no single button %r%s" % (label, " near %r" % near if near else "")
    action = buttons[0].get_action_iface()
    return None if action is not None and action.do_action(0) else "the button %r did not take the press" % label


def offered(program, item):
    return [node for node in walk(program) if node.get_name() == item and node.get_role() != Atspi.Role.COMBO_BOX]


def choose(programs, item):
    boxes = [
        node
        for program in programs
        for node in walk(program)
        if node.get_role() == Atspi.Role.COMBO_BOX and showing(node) and offered(node, item)
    ]
    if len(boxes) != 1:
        return "no single combo box offering %r" % item
    click(boxes[0])
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        shown = [node for program in programs for node in offered(program, item) if showing(node)]
        if shown:
            click(shown[0])
            return None
        time.sleep(0.2)
    return "the combo box opened no list with %r" % item


def showing_switches(programs, name):
    return [
        node
        for program in programs
        for node in walk_showing(program)
        if node.get_role() in (Atspi.Role.CHECK_BOX, Atspi.Role.TOGGLE_BUTTON) and node.get_name() == name
    ]


def click_switch(programs, name):
    switches = showing_switches(programs, name)
    if len(switches) != 1:
        return "no single switch %r" % name
    click(switches[0])
    return None


def read_switch(programs, name):
    switches = showing_switches(programs, name)
    if len(switches) != 1:
        return "no single switch %r" % name
    print("on" if switches[0].get_state_set().contains(Atspi.StateType.CHECKED) else "off")
    return None


def showing_lists(programs):
    return [
        node
        for program in programs
        for node in walk_showing(program)
        if node.get_role() == Atspi.Role.LIST and node.get_parent().get_role() != Atspi.Role.COMBO_BOX
    ]


def read_list(programs, which):
    lists = showing_lists(programs)
    if which >= len(lists):
        return "no list %d" % which
    for item in children(lists[which]):
        print("ROW %s\t%s" % (item.get_name() or "", item.get_description() or ""))
    return None


def click_row_end(programs, which, row):
    lists = showing_lists(programs)
    rows = [item for item in children(lists[which]) if showing(item)] if which < len(lists) else []
    if not 0 <= row < len(rows):
        return "no list %d with a row %d" % (which, row)
    extents = rows[row].get_component_iface().get_extents(Atspi.CoordType.SCREEN)
    Atspi.generate_mouse_event(extents.x + extents.width - 12, extents.y + extents.height // 2, "b1c")
    return None


def read_table(programs, name):
    tables = [
        node
        for program in programs
        for node in walk_showing(program)
        if node.get_role() == Atspi.Role.TABLE and node.get_name() == name
    ]
    if len(tables) != 1:
        return "no single table %r" % name
    table = tables[0].get_table_iface()
    columns = [table.get_column_description(column) or "" for column in range(table.get_n_columns())]
    rows = []
    for row in range(table.get_n_rows()):
        cells = [table.get_accessible_at(row, column) for column in range(len(columns))]
        rows.append([{"name": cell.get_name() or "", "description": cell.get_description() or ""} for cell in cells])
    print("TABLE " + json.dumps({"columns": columns, "rows": rows}))
    return None


def type_into(programs, field, text):
    fields = [
        node
        for program in programs
        for node in walk_showing(program)
        if node.get_name() == field and node.get_editable_text_iface() is not None
    ]
    if len(fields) != 1:
        return "no single editable field %r" % field
    editable = fields[0].get_editable_text_iface()
    return None if editable.set_text_contents(text) else "the field %r did not take the text" % field


def read(programs, text):
    names = [
        element.get_name()
        for program in programs
        for element in walk_showing(program)
        if text in (element.get_name() or "")
    ]
    if not names:
        return "no showing element whose name contains %r" % text
    print("\n".join(names))
    return None


def watch(programs, text):
    seen = []

    def look(node):
        if node is None or seen:
            return
        # Only what shows: a hidden label may already hold the text it shows later, or never.
        for element in walk_showing(node):
            if text in (element.get_name() or ""):
                seen.append(element.get_name())
                Atspi.event_quit()
                return

    def on_event(event):
        look(event.source)
        if isinstance(event.any_data, Atspi.Accessible):
            look(event.any_data)

    # Listening first: an element shown between the look at the tree and the listening is not missed.
    listener = Atspi.EventListener.new(on_event)
    for kind in ("object:state-changed:showing", "object:children-changed:add",
                 "object:property-change:accessible-name"):
        listener.register(kind)
    print("watching", flush=True)
    if read(programs, text) is None:
        return None
    Atspi.event_main()
    print(seen[0], flush=True)
    return None


def watch_value(programs, name):
    shown = []
    full = []

    def note(element):
        if element is None or element.get_name() != name or "Value" not in element.get_interfaces():
            return
        current = Atspi.Value.get_current_value(element)
        if not shown or shown[-1] != current:
            shown.append(current)
            print("%g" % current, flush=True)
        # A bar that only says "busy" has no maximum to reach.
        maximum = Atspi.Value.get_maximum_value(element)
        if maximum > Atspi.Value.get_minimum_value(element) and current >= maximum and not full:
            full.append(current)
            Atspi.event_quit()

    # Listening first: a change between the first look and the listening is not missed.
    listener = Atspi.EventListener.new(lambda event: note(event.source))
    listener.register("object:property-change:accessible-value")
    print("watching", flush=True)
    for program in programs:
        for element in walk(program):
            note(element)
    if not full:
        Atspi.event_main()
    return None


class Answers:
    """How the program answers a reader: each question is timed, and what it answered with when it failed (its
    window changed, or it did not answer in time: "The process appears to be hung.") is counted."""

    LATE_MS = 100

    def __init__(self):
        self.questions = 0
        self.slowest_ms = 0.0
        self.late = 0
        self.failures = {}

    def ask(self, question, *arguments):
        started = time.monotonic()
        try:
            return question(*arguments)
        except GLib.Error as error:
            self.failures[error.message] = self.failures.get(error.message, 0) + 1
            raise
        finally:
            elapsed_ms = (time.monotonic() - started) * 1000
            self.questions += 1
            self.slowest_ms = max(self.slowest_ms, elapsed_ms)
            self.late += elapsed_ms > self.LATE_MS


def read_element(node, answers):
    """What a screen reader asks of an element: each question goes to the program, and an element that went
    meanwhile answers nothing."""
    ask = answers.ask
    try:
        ask(node.get_name)
        ask(node.get_description)
        ask(node.get_role)
        ask(node.get_state_set)
        component = ask(node.get_component_iface)
        if component is not None:
            ask(component.get_extents, Atspi.CoordType.SCREEN)
            ask(component.get_extents, Atspi.CoordType.WINDOW)
        text = ask(node.get_text_iface)
        if text is not None:
            ask(text.get_text, 0, ask(text.get_character_count))
        value = ask(node.get_value_iface)
        if value is not None:
            ask(value.get_current_value)
        parent = ask(node.get_parent)
        if parent is not None:
            ask(parent.get_name)
            ask(node.get_index_in_parent)
    except Exception:  # noqa: BLE001 - the element or its program went while it was read
        pass


def walk_whole(node, answers):
    """Node and every element below it, shown or not; an element that went during the walk ends its branch."""
    yield node
    try:
        count = answers.ask(node.get_child_count)
    except Exception:  # noqa: BLE001 - the element went while it was read
        return
    for index in range(count):
        try:
            child = answers.ask(node.get_child_at_index, index)
        except Exception:  # noqa: BLE001
            continue
        if child is not None:
            yield from walk_whole(child, answers)


def follow(application):
    walks = []
    between_walks_ms = 30
    answers = Answers()

    def walk_once():
        # Each walk's figures are its own; failures add up over all walks.
        answers.questions, answers.slowest_ms, answers.late = 0, 0.0, 0
        started = time.monotonic()
        elements = 0
        try:
            desktop = Atspi.get_desktop(0)
            for program in [app for app in children(desktop) if app.get_name() == application]:
                # Every question a round trip to the program, as a screen reader that trusts no cache makes them.
                program.set_cache_mask(Atspi.Cache.NONE)
                program.clear_cache()
                for element in walk_whole(program, answers):
                    read_element(element, answers)
                    elements += 1
        except Exception:  # noqa: BLE001 - the tree changed under the walk; the next walk reads it anew
            pass
        walks.append(1)
        print("walked %d: %d elements, %d questions in %.2f s, slowest answer %.0f ms, %d over %d ms, failures %s"
              % (len(walks), elements, answers.questions, time.monotonic() - started, answers.slowest_ms,
                 answers.late, Answers.LATE_MS, json.dumps(answers.failures)), flush=True)
        GLib.timeout_add(between_walks_ms, walk_once)
        return False

    def on_event(event):
        read_element(event.source, answers)
        if isinstance(event.any_data, Atspi.Accessible):
            read_element(event.any_data, answers)

    listener = Atspi.EventListener.new(on_event)
    for kind in ("object:children-changed", "object:state-changed", "object:property-change", "object:bounds-changed",
                 "object:visible-data-changed", "object:text-changed", "object:active-descendant-changed",
                 "window:", "focus:"):
        listener.register(kind)
    print("watching", flush=True)
    GLib.timeout_add(between_walks_ms, walk_once)
    Atspi.event_main()
    return None


def read_extents(programs, name):
    elements = [
        element
        for program in programs
        for element in walk_showing(program)
        if element.get_name() == name and element.get_component_iface() is not None
    ]
    if not elements:
        return "no showing element named %r" % name
    for element in elements:
        component = element.get_component_iface()
        screen = component.get_extents(Atspi.CoordType.SCREEN)
        window = component.get_extents(Atspi.CoordType.WINDOW)
        print("EXTENTS %d %d %d %d %d %d" % (screen.x, screen.y, screen.width, screen.height, window.x, window.y))
    return None


def read_value(programs, name):
    elements = [
        element
        for program in programs
        for element in walk_showing(program)
        if element.get_name() == name
    ]
    if not elements:
        return "no showing element named %r" % name
    print("\n".join(element.get_description() or "" for element in elements))
    return None


def main():
    commands = ("press", "choose", "click-switch", "read-switch", "click-row-end", "read-list", "read-table", "read",
                "read-value", "read-extents", "type", "watch", "watch-value", "follow")
    if len(sys.argv) < 3 or sys.argv[2] not in commands or (len(sys.argv) < 4 and sys.argv[2] != "follow"):
        print(__doc__, file=sys.stderr)
        return 2
    application, command = sys.argv[1], sys.argv[2]
    desktop = Atspi.get_desktop(0)
    programs = [app for app in children(desktop) if app.get_name() == application]
    if command == "follow":
        problem = follow(application)
    elif command == "press":
        problem = press(programs, sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    elif command == "choose":
        problem = choose(programs, sys.argv[3])
    elif command == "read-table":
        problem = read_table(programs, sys.argv[3])
    elif command == "type" and len(sys.argv) > 4:
        problem = type_into(programs, sys.argv[3], sys.argv[4])
    elif command == "read":
        problem = read(programs, sys.argv[3])
    elif command == "watch":
        problem = watch(programs, sys.argv[3])
    elif command == "watch-value":
        problem = watch_value(programs, sys.argv[3])
    elif command == "click-switch":
        problem = click_switch(programs, sys.argv[3])
    elif command == "read-switch":
        problem = read_switch(programs, sys.argv[3])
    elif command == "read-list":
        problem = read_list(programs, int(sys.argv[3]))
    elif command == "read-value":
        problem = read_value(programs, sys.argv[3])
    elif command == "read-extents":
        problem = read_extents(programs, sys.argv[3])
    else:
        problem = click_row_end(programs, int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else -1)
    if problem:
        for program in programs:
            print("\n".join(describe(program)), file=sys.stderr)
        print(problem, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

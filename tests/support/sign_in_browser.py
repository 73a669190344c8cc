#!/usr/bin/python3
"""The browser of a lab program's person: Debian's chromium headless shell, started by the stand-in xdg-open.

sign_in_browser.py FORM_URL EMAIL PASSWORD PROGRAM LINK_FILE
    Opens the service's sign-in form, fills in EMAIL and PASSWORD and submits it. The quillmere://auth link the
    page ends on goes to PROGRAM as the desktop hands it over (a second start, PROGRAM LINK); the link is then
    written to LINK_FILE.

Exit code 0 when the link was handed over; 1 with the reason on standard error.
"""
import json
import subprocess
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

STARTED = time.monotonic()
# A load that has not ended by then is taken as broken and tried again, within the stand-in's overall limit.
PAGE_LOAD_LIMIT_SECONDS = 60

SCHEME = "quillmere://auth"


def step(text):
    """Each step with its time goes to standard error: a run its limit ended shows where it stood."""
    print("[%.1f s] %s" % (time.monotonic() - STARTED, text), file=sys.stderr, flush=True)


def browser():
    options = webdriver.ChromeOptions()
    # The headless shell is chromium's engine without the desktop browser around it: a sign-in costs a third of
    # the processor time of a headless chromium, and end-to-end cases sign in two or three programs each.
    options.binary_location = "/usr/lib/chromium/chromium-headless-shell"
    for argument in ("--no-sandbox", "--disable-gpu", "--ignore-certificate-errors"):
        options.add_argument(argument)
    # The page hands the program's link on in its Refresh header, seen in the network events: the browser itself
    # cannot open it.
    options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(PAGE_LOAD_LIMIT_SECONDS)
    return driver


def links_in(value):
    """The program's links in a logged event: a navigation's address, or the page's Refresh header ("0; url=...")."""
    if isinstance(value, str):
        at = value.find(SCHEME)
        if at == 0 or (at > 0 and value[:at].endswith("; url=")):
            yield value[at:].split()[0]
    elif isinstance(value, dict):
        for each in value.values():
            yield from links_in(each)
    elif isinstance(value, list):
        for each in value:
            yield from links_in(each)


def callback_link(driver, limit_seconds=30):
    deadline = time.monotonic() + limit_seconds
    while time.monotonic() < deadline:
        for entry in driver.get_log("performance"):
            for link in links_in(json.loads(entry["message"])):
                return link
        time.sleep(0.2)
    return None


def open_form(driver, form_url, tries=3):
    """Loads the sign-in form, again after a page without it (a load the busy machine broke), as a person reloads.
    What each failed load showed goes to standard error."""
    for attempt in range(1, tries + 1):
        try:
            driver.get(form_url)
        except TimeoutException:
            step("load %d of the sign-in form did not end within %d s" % (attempt, PAGE_LOAD_LIMIT_SECONDS))
            continue
        if driver.find_elements(By.ID, "email"):
            return True
        print("load %d of the sign-in form showed %s (%r): %s" % (attempt, driver.current_url, driver.title,
                                                                   driver.page_source[:1000]), file=sys.stderr)
    return False


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    form_url, email, password, program, link_file = sys.argv[1:]
    step("starting the browser")
    driver = browser()
    try:
        step("loading the sign-in form")
        if not open_form(driver, form_url):
            print("the sign-in form never showed", file=sys.stderr)
            return 1
        step("submitting the form")
        driver.find_element(By.ID, "email").send_keys(email)
        driver.find_element(By.ID, "password").send_keys(password)
        driver.find_element(By.TAG_NAME, "button").click()
        link = callback_link(driver)
    finally:
        step("closing the browser")
        driver.quit()
    if link is None:
        print("the page never led to a %s link" % SCHEME, file=sys.stderr)
        return 1
    step("handing the link to the program")
    handed = subprocess.run([program, link], timeout=60).returncode
    with open(link_file, "w") as out:
        out.write(link + "\n")
    print("handed over, exit code %d" % handed)
    return 0


if __name__ == "__main__":
    sys.exit(main())

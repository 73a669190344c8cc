#!/usr/bin/python3
"""Completes the sign-in in the desktop user's own browser: the chromium the program had the desktop open, with the
user's profile, reached through its remote debugging port.

desktop_browser_sign_in.py DEBUGGING_PORT EMAIL PASSWORD
    Waits for the browser and its tab on the service's sign-in form, prints "PAGE " and the tab's title, and fails
    when the tab shows anything else (a certificate warning among it). Then fills in EMAIL and PASSWORD, submits
    the form and prints "PAGE " and the title of the page the tab then shows; the quillmere:// link that page hands
    on is the browser's and the desktop's to pass to the program.

Exit code 0 when the form was submitted; 1 with the reason on standard error.
"""
import json
import sys
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

LIMIT_SECONDS = 90


def wait_for_devtools(port):
    """True once the browser answers on its debugging port, not only takes connections there: a browser starting on
    a busy machine takes the port long before it serves it, and the driver attaches only to one that serves it."""
    deadline = time.monotonic() + LIMIT_SECONDS
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/json/version" % port, timeout=5) as answer:
                if "Browser" in json.load(answer):
                    return True
        except (OSError, ValueError):
            pass
        time.sleep(0.3)
    return False


def attach(port):
    options = webdriver.ChromeOptions()
    options.debugger_address = "127.0.0.1:%d" % port
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def form_tab(driver):
    """The tab on the sign-in form's address, once its page has loaded; None until then."""
    for handle in driver.window_handles:
        driver.switch_to.window(handle)
        if "/login-form" in driver.current_url and driver.execute_script("return document.readyState") == "complete":
            return handle
    return None


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    port, email, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    if not wait_for_devtools(port):
        print("no browser answered on port %d within %d s" % (port, LIMIT_SECONDS), file=sys.stderr)
        return 1
    driver = attach(port)
    try:
        deadline = time.monotonic() + LIMIT_SECONDS
        while form_tab(driver) is None:
            if time.monotonic() > deadline:
                print("no tab reached the sign-in form: %s" % driver.current_url, file=sys.stderr)
                return 1
            time.sleep(0.3)
        print("PAGE " + driver.title, flush=True)
        fields = driver.find_elements(By.ID, "email")
        if not fields:
            print("the tab shows no sign-in form: %s" % driver.find_element(By.TAG_NAME, "body").text[:400],
                  file=sys.stderr)
            return 1
        fields[0].send_keys(email)
        driver.find_element(By.ID, "password").send_keys(password)
        driver.find_element(By.TAG_NAME, "button").click()
        while "/login-form" in driver.current_url and driver.find_elements(By.ID, "password"):
            if time.monotonic() > deadline + LIMIT_SECONDS:
                print("the tab stayed on the sign-in form", file=sys.stderr)
                return 1
            time.sleep(0.3)
        print("PAGE " + driver.title, flush=True)
    finally:
        # Leaves the browser running, as the person's own: only the driver ends.
        driver.service.stop()
    print("submitted")
    return 0


if __name__ == "__main__":
    sys.exit(main())

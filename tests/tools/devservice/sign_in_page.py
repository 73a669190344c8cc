#!/usr/bin/python3
"""Uses the service's sign-in page in Debian's chromium, headless, the way a person does.

sign_in_page.py FORM_URL EMAIL NEW_EMAIL OUT_DIR
    At a phone's and a desktop's width: loads the form, checks that its fields are labelled, that its own style
    applies and that the browser reported no policy violation, submits EMAIL with a wrong password and checks the
    error shown, and saves sign-in-page-<width>-<form|error>.png into OUT_DIR. Then signs in as NEW_EMAIL, a new
    account: the tab must say what is still to do (open Quillmere, with a button for it), not that the sign-in is done,
    and hand the quillmere://auth link to the browser (headless, it has no handler for the scheme and says so), and
    sign-in-page-done-<light|dark>.png are saved.

Exit code 0 when every check held; 1 with the failed checks on standard error.
"""
import json
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

SCHEME = "quillmere://auth"
DONE_TITLE = "Open Quillmere to finish signing in"
WIDTHS = {"phone": (390, 844), "desktop": (1280, 800)}


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--ignore-certificate-errors"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def check(problems, held, what):
    if not held:
        problems.append(what)


def submit(driver):
    """Presses the form's button and waits until the answer's page replaced the form: on a busy machine the
    password check takes a while, and the old page would still be there to read."""
    form = driver.find_element(By.TAG_NAME, "form")
    driver.find_element(By.TAG_NAME, "button").click()
    WebDriverWait(driver, 60).until(lambda _: replaced(form))


def replaced(element):
    """Whether the page that held the element is gone. Asked while the next page comes, chromedriver may say that
    the node belongs to no document rather than that it is stale."""
    try:
        element.is_enabled()
        return False
    except StaleElementReferenceException:
        return True
    except WebDriverException as error:
        if "does not belong to the document" in (error.msg or ""):
            return True
        raise


def visit(driver, form_url, email, out, width_name, problems):
    driver.set_window_size(*WIDTHS[width_name])
    driver.get(form_url)
    labels = {label.get_attribute("for"): label.text for label in driver.find_elements(By.TAG_NAME, "label")}
    check(problems, labels.get("email") and labels.get("password"), width_name + ": fields without labels")
    card = driver.find_element(By.TAG_NAME, "main")
    body = driver.find_element(By.TAG_NAME, "body")
    check(problems, card.value_of_css_property("background-color") != body.value_of_css_property("background-color"),
          width_name + ": the page's own style did not apply")
    check(problems, card.size["width"] <= WIDTHS[width_name][0], width_name + ": the card is wider than the window")
    driver.save_screenshot("%s/sign-in-page-%s-form.png" % (out, width_name))
    driver.find_element(By.ID, "email").send_keys(email)
    driver.find_element(By.ID, "password").send_keys("not the password")
    submit(driver)
    errors = driver.find_elements(By.CSS_SELECTOR, "[role=alert]")
    check(problems, errors and "not right" in errors[0].text, width_name + ": no error for a wrong password")
    driver.save_screenshot("%s/sign-in-page-%s-error.png" % (out, width_name))
    violations = [entry["message"] for entry in driver.get_log("browser") if "Content Security Policy" in entry["message"]]
    check(problems, not violations, width_name + ": policy violations: %s" % violations)


def sign_in(driver, form_url, email, out, problems):
    driver.set_window_size(*WIDTHS["desktop"])
    driver.get(form_url)
    driver.find_element(By.ID, "email").send_keys(email)
    driver.find_element(By.ID, "password").send_keys("a lab password")
    submit(driver)
    check(problems, driver.title == DONE_TITLE, "after signing in the tab shows %r" % driver.title)
    text = driver.find_element(By.TAG_NAME, "main").text
    # The program is not signed in until it takes the link, which the person may still refuse.
    check(problems, "One step is left: open Quillmere" in text and "signed in" not in text.lower(),
          "the page does not say what is still to do: %r" % text)
    buttons = driver.find_elements(By.CSS_SELECTOR, "a.button")
    check(problems, buttons and buttons[0].text == "Open Quillmere" and
          buttons[0].get_attribute("href").startswith(SCHEME + "?token="), "the page carries no link to the program")
    for scheme in ("light", "dark"):
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                               {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        driver.save_screenshot("%s/sign-in-page-done-%s.png" % (out, scheme))
    # The tab navigates to the link, which the browser hands to the scheme's handler (headless, it has none).
    deadline = time.monotonic() + 10
    handed = False
    while not handed and time.monotonic() < deadline:
        for entry in driver.get_log("performance"):
            event = json.loads(entry["message"])["message"]
            handed = handed or (event["method"] == "Page.frameRequestedNavigation" and
                                event["params"]["url"].startswith(SCHEME + "?token="))
        time.sleep(0.2)
    check(problems, handed, "the page did not hand the %s link to the browser" % SCHEME)
    messages = [entry["message"] for entry in driver.get_log("browser")]
    refused = [message for message in messages if "Content Security Policy" in message or "Not allowed" in message]
    check(problems, not refused, "signed in: the browser refused: %s" % refused)


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    form_url, email, new_email, out = sys.argv[1:]
    problems = []
    driver = browser()
    try:
        for width_name in WIDTHS:
            visit(driver, form_url, email, out, width_name, problems)
        sign_in(driver, form_url, new_email, out, problems)
    finally:
        driver.quit()
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

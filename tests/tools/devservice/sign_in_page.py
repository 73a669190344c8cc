#!/usr/bin/python3
"""Uses the service's sign-in page in Debian's chromium, headless, the way a person does.

sign_in_page.py FORM_URL EMAIL OUT_DIR
    At a phone's and a desktop's width: loads the form, checks that its fields are labelled, that its own style
    applies and that the browser reported no policy violation, submits EMAIL with a wrong password and checks the
    error shown, and saves sign-in-page-<width>-<form|error>.png into OUT_DIR.

Exit code 0 when every check held; 1 with the failed checks on standard error.
"""
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

WIDTHS = {"phone": (390, 844), "desktop": (1280, 800)}


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--ignore-certificate-errors"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def check(problems, held, what):
    if not held:
        problems.append(what)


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
    driver.find_element(By.TAG_NAME, "button").click()
    errors = driver.find_elements(By.CSS_SELECTOR, "[role=alert]")
    check(problems, errors and "not right" in errors[0].text, width_name + ": no error for a wrong password")
    driver.save_screenshot("%s/sign-in-page-%s-error.png" % (out, width_name))
    violations = [entry["message"] for entry in driver.get_log("browser") if "Content Security Policy" in entry["message"]]
    check(problems, not violations, width_name + ": policy violations: %s" % violations)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    form_url, email, out = sys.argv[1:]
    problems = []
    driver = browser()
    try:
        for width_name in WIDTHS:
            visit(driver, form_url, email, out, width_name, problems)
    finally:
        driver.quit()
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

// The captive-portal client: one login page, posted as JSON to the node's portal login route.
"use strict";

const LOGIN_URL = "/api/v1/dataplane/portal/login";
const LOGIN_TIMEOUT_MS = 10000;
const LOGIN_PAGES = ["/portal.html", "/zerlalink-portal.html"];

// Only a web address is followed after the login: a "javascript:" or "data:" value in the
// query would otherwise run in this page.
function redirectTarget() {
  const raw = new URLSearchParams(window.location.search).get("redirect");
  if (!raw) return "";
  try {
    const url = new URL(raw);
    return url.protocol === "http:" || url.protocol === "https:" ? url.href : "";
  } catch (e) {
    return "";
  }
}

function element(tag, props, children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  for (const child of children || []) node.append(child);
  return node;
}

function showStatus(status, text, kind) {
  status.textContent = text;
  status.className = "status" + (kind ? " " + kind : "");
}

async function login(form, button, status, redirect) {
  button.disabled = true;
  showStatus(status, "Signing in\u2026", "");
  const controller = new AbortController();
  const timer = window.setTimeout(() => controller.abort(), LOGIN_TIMEOUT_MS);
  try {
    const response = await fetch(LOGIN_URL, {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify({Username: form.username.value, Password: form.password.value}),
      signal: controller.signal,
    });
    const answer = await response.json();
    if (answer.status === true) {
      showStatus(status, "Signed in.", "ok");
      if (redirect) window.location.assign(redirect);
      return;
    }
    showStatus(status, answer.err_message || "Sign-in refused.", "error");
  } catch (e) {
    const text = e.name === "AbortError" ? "No answer from the node within 10 seconds. Try again."
                                         : "The sign-in failed: " + e.message;
    showStatus(status, text, "error");
  } finally {
    window.clearTimeout(timer);
    button.disabled = false;
  }
}

function loginPage(root) {
  const redirect = redirectTarget();
  const status = element("div", {id: "status", className: "status"});
  const button = element("button", {id: "submit", type: "submit", textContent: "Sign in"});
  const form = element("form", {id: "login"}, [
    element("label", {htmlFor: "username", textContent: "User name"}),
    element("input", {id: "username", name: "username", autocomplete: "username", required: true}),
    element("label", {htmlFor: "password", textContent: "Password"}),
    element("input", {id: "password", name: "password", type: "password",
                      autocomplete: "current-password", required: true}),
    button,
  ]);
  const children = [
    element("h1", {}, [element("img", {src: "/kalvoxa-icon.png", alt: ""}), "Network sign-in"]),
    form, status,
  ];
  if (redirect) {
    const note = element("p", {id: "redirect", className: "status"});
    note.dataset.target = redirect;
    note.textContent = "Afterwards you go on to " + new URL(redirect).host + ".";
    children.push(note);
  }
  root.append(element("section", {className: "card"}, children));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    login(form, button, status, redirect);
  });
}

function notFoundPage(root) {
  root.append(element("section", {className: "card"}, [element("h1", {textContent: "Not found"})]));
}

document.addEventListener("DOMContentLoaded", () => {
  const root = document.getElementById("app");
  if (LOGIN_PAGES.includes(window.location.pathname)) {
    loginPage(root);
  } else {
    notFoundPage(root);
  }
});

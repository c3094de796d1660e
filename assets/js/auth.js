// Logging in and out, and downloads that fetch a one-time token first.

async function checkAuth(variant) {
  if (!DATA.auth) return;
  const url = baseUrl() + (variant ? `?${variant}` : "");
  const res = await fetch(url, { method: "CHECKAUTH" });
  await assertResOK(res);
  const user = await res.text();
  hide($.loginBtn);
  show($.logoutBtn);
  $.userName.textContent = user;
}

function logout() {
  if (!DATA.auth) return;
  // Sending the user name with an empty password replaces the credentials the browser keeps
  // for this site, which is as close to forgetting them as a page can get.
  const xhr = new XMLHttpRequest();
  xhr.open("LOGOUT", baseUrl(), true, DATA.user || "", "");
  xhr.onloadend = () => {
    location.href = baseUrl();
  };
  xhr.send();
}

// Asks the browser for credentials (the server refuses "?login" until it gets some) at |url|,
// the listed folder by default, and reloads once they are accepted; refused ones are said in
// the page.
async function login(url) {
  let res;
  try {
    res = await fetch(`${typeof url === "string" ? url : baseUrl()}?login`, { method: "CHECKAUTH" });
  } catch (err) {
    await showAlert(`Login failed, ${err.message}`);
    return;
  }
  if (res.status === 401) {
    await showAlert("Login failed: the user name or password was not accepted.");
    return;
  }
  location.reload();
}

// Logs out, then asks for new credentials: the credentials the browser keeps are replaced by
// the user name with an empty password first, so it asks again instead of sending them. The
// login is checked at the top, where every user may look; the reload then shows this page as
// the new user may see it.
function loginAsAnother() {
  const xhr = new XMLHttpRequest();
  xhr.open("LOGOUT", baseUrl(), true, DATA.user || "", "");
  xhr.onloadend = () => login(new URL(DATA.uri_prefix || "/", location.href).href);
  xhr.send();
}

// One listener for every download link, the listing's rows and the toolbar's alike.
function setupDownloadWithToken() {
  document.addEventListener("click", async (e) => {
    const link = e.target.closest("a.dlwt");
    if (!link) return;
    e.preventDefault();
    try {
      const genUrl = new URL(link.href);
      genUrl.searchParams.set("tokengen", "");
      const res = await fetch(genUrl);
      if (!(res.status >= 200 && res.status < 300)) throw new Error("Failed to fetch token");
      const token = await res.text();
      const dlUrl = new URL(link.href);
      dlUrl.searchParams.set("token", token);
      const tmp = el("a", { href: dlUrl.href, download: true, class: "hidden" });
      document.body.appendChild(tmp);
      tmp.click();
      document.body.removeChild(tmp);
    } catch (err) {
      showAlert(`Failed to download, ${err.message}`);
    }
  });
}

// What a page developer's page does against the demo cards: fetch and
// WebCrypto only. Every success answer's signature is verified with the
// device key before its data is believed. The query names the API
// (?api=https://localhost:<port>); with ?reg=<registry>&dns=<name> the page
// first finds vrk-api through the registry, as the guide's consent flow says
// (its consent must name that same API). ?tamper=1 flips one byte of each
// signature before it is verified, which must fail every signed step. Every
// signed answer is also verified by the guide's own snippet, and the consent
// read with the guide's own lines (guide-snippet.js, which tests/browser/run
// makes from docs/api.md).
"use strict";

const params = new URLSearchParams(location.search);
let api = params.get("api");
const reg = params.get("reg");
const dns = params.get("dns") || "localhost";
const marker = params.get("marker") || "vrk-web-client";
const tamper = params.get("tamper") === "1";
const beid = "/v3/modules/beid/apps/token/readers/57a3e2e71c48cee9/";
const noCard = "/v3/modules/beid/apps/token/readers/c8d31f8ed44d3b6f/";
const luxeid = "/v3/modules/luxeid/apps/token/readers/3f1e6b2a9c0d4e57/";
const jcop = "/v3/modules/jcop3/apps/token/readers/9b2c7d4e1f0a3b68/";

function bytesOf(b64) {
  return Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
}

function b64Of(bytes) {
  return btoa(String.fromCharCode(...new Uint8Array(bytes)));
}

// The device key: GET /device-key answers the base64 of its SubjectPublicKeyInfo.
async function importDeviceKey(spkiB64) {
  return crypto.subtle.importKey("spki", bytesOf(spkiB64),
                                 { name: "RSASSA-PKCS1-v1_5", hash: "SHA-256" }, false, ["verify"]);
}

// Verifies an answer body on the exact text of its "data" member: the
// compact JSON between "data": and ,"signature" (never a re-serialised object).
async function verifyAnswer(body, key) {
  const start = body.indexOf('"data":') + '"data":'.length;
  const end = body.lastIndexOf(',"signature"');
  const signed = new TextEncoder().encode(body.slice(start, end));
  const signature = bytesOf(JSON.parse(body).signature);
  if (tamper) signature[signature.length >> 1] ^= 0x01;
  return crypto.subtle.verify("RSASSA-PKCS1-v1_5", key, signature, signed);
}

let deviceKey = null;
let deviceKeyB64 = null;
const failures = [];

function row(cells, ok) {
  const tr = document.createElement("tr");
  tr.className = ok ? "ok" : "bad";
  for (const text of cells) {
    const td = document.createElement("td");
    td.textContent = text;
    tr.appendChild(td);
  }
  document.getElementById("steps").appendChild(tr);
}

// One call. `expect` is {status, check(data)} for a success, or {status, code}
// for an error envelope, or {status, empty: true} for an empty body, or
// {status, textStart} for a plain-text answer.
async function step(name, method, path, { body, rawBody, headers = { "X-CSRF-Token": marker }, expect }) {
  let status = "-", signature = "-", result = "";
  let ok = false;
  try {
    const init = { method, headers: { ...headers } };
    if (body !== undefined || rawBody !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = rawBody !== undefined ? rawBody : JSON.stringify(body);
    }
    const response = await fetch(api + path, init);
    const copy = response.clone();  // for the guide's snippet, which reads the body itself
    status = String(response.status);
    const text = await response.text();
    if (response.status !== expect.status) throw new Error(`status ${response.status}, expected ${expect.status}: ${text.slice(0, 200)}`);
    if (expect.empty) {
      if (text !== "") throw new Error(`a body where none was expected: ${text.slice(0, 200)}`);
      result = "empty body";
      ok = true;
    } else if (expect.textStart !== undefined) {
      if (!text.startsWith(expect.textStart)) throw new Error(`not a text starting "${expect.textStart}": ${text.slice(0, 200)}`);
      result = text;
      ok = true;
    } else {
      const answer = JSON.parse(text);
      if (expect.code !== undefined) {
        if (answer.success !== false || answer.code !== expect.code || "data" in answer)
          throw new Error(`unexpected error answer ${text}`);
        result = `code ${answer.code}` + (answer.description ? ` "${answer.description}"` : "");
        ok = true;
      } else {
        if (answer.success !== true || typeof answer.signature !== "string") throw new Error(`not a signed success: ${text.slice(0, 200)}`);
        if (!deviceKey) {  // the device-key step
          deviceKeyB64 = answer.data;
          deviceKey = await importDeviceKey(deviceKeyB64);
        }
        if (!(await verifyAnswer(text, deviceKey))) {
          signature = "NOT VERIFIED";
          throw new Error("the signature does not verify");
        }
        if (typeof guideVerify !== "function") throw new Error("no guide snippet (guide-snippet.js)");
        if (!(await guideVerify(deviceKeyB64, copy))) {
          signature = "NOT VERIFIED";
          throw new Error("the guide's WebCrypto snippet does not verify it");
        }
        signature = "verified";
        result = await expect.check(answer.data);
        ok = true;
      }
    }
  } catch (e) {
    result = String(e && e.message || e);
    failures.push(`${name}: ${result}`);
  }
  row([name, `${method} ${path}`, status, signature, result], ok);
}

function need(condition, what) {
  if (!condition) throw new Error(what);
}

// One call to the registry: a success envelope whose data `check` accepts.
async function registryStep(name, path, body, check) {
  let status = "-", result = "", ok = false;
  try {
    const response = await fetch(reg + path, {
      method: "POST", headers: { "X-CSRF-Token": marker, "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
    status = String(response.status);
    const answer = await response.json();
    need(response.status === 200 && answer.success === true, JSON.stringify(answer).slice(0, 200));
    result = await check(answer);
    ok = true;
  } catch (e) {
    result = String(e && e.message || e);
    failures.push(`${name}: ${result}`);
  }
  row([name, `POST ${reg}${path}`, status, "registry", result], ok);
}

// The consent flow's steps 2, 4 and 5: a consent for a code word (the code
// word on the clipboard is the registry's business), vrk-api's address read
// from it with the guide's lines, and the consent validated again.
async function findApi() {
  const codeWord = b64Of(crypto.getRandomValues(new Uint8Array(12)));
  let consent = null;
  await registryStep("registry consent", "/v3/consent", { codeWord, consents: [] }, (answer) => {
    need(answer.data.consentState === "APPROVED", JSON.stringify(answer.data));
    const base = guideApiBase(answer, dns);
    need(base === api, `the consent names ${base}, vrk-api is ${api}`);
    consent = answer.data.consent;
    api = base;
    return `APPROVED: ${base}`;
  });
  await registryStep("registry validate", "/v3/validate", { consents: [consent] }, (answer) => {
    need(answer.data.consentState === "APPROVED" && guideApiBase(answer, dns) === api,
         JSON.stringify(answer.data).slice(0, 200));
    return "APPROVED again";
  });
}

// The guide's probe ladder ("Telling failures apart"): a no-cors GET of
// /alive rejects when no HTTPS answer came at all; when it resolves and a
// normal GET of /alive rejects, the server refused the page.
async function probe() {
  let reached = true, admitted = false;
  try {
    await fetch(api + "/alive", { mode: "no-cors" });
  } catch (e) {
    reached = false;
  }
  if (reached) {
    try {
      admitted = (await (await fetch(api + "/alive")).text()) === "true";
    } catch (e) {
      admitted = false;
    }
  }
  const result = !reached ? "no HTTPS answer: not running, an untrusted certificate or a name that does not resolve here"
    : !admitted ? "the server answered but refused this page: its origin or its Host"
    : "vrk-api answers true";
  if (!(reached && admitted)) failures.push(`probe: ${result}`);
  row(["probe", "GET /alive (no-cors, then cors)", "-", "-", result], reached && admitted);
}

async function main() {
  if (reg) await findApi();
  await probe();
  await step("device key", "GET", "/device-key", {
    headers: {},
    expect: { status: 200, check: (data) => { need(typeof data === "string" && data.length > 300, "no key"); return "RSA key imported"; } },
  });
  await step("readers", "GET", "/v3/readers", {
    expect: { status: 200, check: (data) => {
      need(Array.isArray(data) && data.length === 4, "four readers expected");
      const card = data.find((r) => r.id === "57a3e2e71c48cee9");
      need(card && card.card && card.card.modules.includes("beid"), "the Belgian eID reader");
      return data.map((r) => r.name).join(", ");
    } },
  });
  await step("identity", "GET", beid + "biometric", {
    expect: { status: 200, check: (data) => {
      need(data.name === "Specimen" && data.firstNames === "Alex Demo", JSON.stringify(data));
      return `${data.firstNames} ${data.name}, ${data.nationalNumber}`;
    } },
  });
  await step("address", "GET", beid + "address", {
    expect: { status: 200, check: (data) => {
      need(data.zipcode === "1000" && data.streetAndNumber === "Specimenstraat 1", JSON.stringify(data));
      return `${data.streetAndNumber}, ${data.zipcode} ${data.municipality}`;
    } },
  });
  await step("picture", "GET", beid + "picture", {
    expect: { status: 200, check: (data) => {
      const jpeg = bytesOf(data.picture);
      need(jpeg[0] === 0xff && jpeg[1] === 0xd8 && jpeg[2] === 0xff, "not a JPEG");
      document.getElementById("photo").src = "data:image/jpeg;base64," + data.picture;
      return `JPEG, ${jpeg.length} bytes`;
    } },
  });
  await step("cert-list", "GET", beid + "cert-list", {
    expect: { status: 200, check: (data) => {
      const kinds = ["rootCertificate", "intermediateCertificates", "authenticationCertificate",
                     "nonRepudiationCertificate", "encryptionCertificate"];
      for (const kind of kinds) {
        const der = bytesOf(data[kind].certificates[0].certificate);
        need(der[0] === 0x30, `${kind} is not DER`);
      }
      return kinds.length + " kinds, DER";
    } },
  });
  await step("cert-list filtered", "GET", beid + "cert-list?filter=rootCertificate", {
    expect: { status: 200, check: (data) => {
      need(JSON.stringify(Object.keys(data)) === '["rootCertificate"]', JSON.stringify(Object.keys(data)));
      return "rootCertificate only";
    } },
  });
  let pin = null;
  await step("encrypt PIN", "POST", "/encrypt", {
    headers: {}, body: { data: "1234" },
    expect: { status: 200, check: (data) => { pin = data.data; need(bytesOf(pin).length === 256, "not an RSA block"); return "256 bytes"; } },
  });
  await step("verify PIN", "POST", beid + "verify-pin", {
    body: { pin },
    expect: { status: 200, check: (data) => { need(data.verified === true, JSON.stringify(data)); return "verified"; } },
  });
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode("demo document"));
  const signature = { status: 200, check: (data) => { need(bytesOf(data.data).length === 256, JSON.stringify(data)); return "256-byte signature"; } };
  await step("sign", "POST", beid + "sign", { body: { algorithm: "sha2_256", data: b64Of(digest), pin }, expect: signature });
  // The bulk PIN: kept by a signature with ?bulk=true, used without a PIN in
  // the body, forgotten by reset-bulk-pin (then no PIN and no dialog: 400).
  await step("sign, PIN kept", "POST", beid + "sign?bulk=true",
             { body: { algorithm: "sha2_256", data: b64Of(digest), pin }, expect: signature });
  await step("sign with the kept PIN", "POST", beid + "sign",
             { body: { algorithm: "sha2_256", data: b64Of(digest), osDialog: false }, expect: signature });
  await step("reset bulk PIN", "GET", "/v3/modules/beid/apps/token/reset-bulk-pin", {
    expect: { status: 200, check: (data) => { need(data === true, JSON.stringify(data)); return "forgotten"; } },
  });
  await step("error: no PIN kept", "POST", beid + "sign",
             { body: { algorithm: "sha2_256", data: b64Of(digest), osDialog: false }, expect: { status: 400, code: 106997 } });
  let can = null;
  await step("encrypt CAN", "POST", "/encrypt", {
    headers: {}, body: { data: "123456" },
    expect: { status: 200, check: (data) => { can = data.data; return "256 bytes"; } },
  });
  await step("Luxembourg identity", "GET", luxeid + "biometric", {
    headers: { "X-CSRF-Token": marker, "X-Pace-Can": can },
    expect: { status: 200, check: (data) => {
      need(data.name === "Specimen" && data.firstNames === "Alex" && data.birthDate === "000101", JSON.stringify(data));
      return `${data.firstNames} ${data.name}, ${data.nationality}`;
    } },
  });
  await step("Luxembourg picture", "GET", luxeid + "picture", {
    headers: { "X-CSRF-Token": marker, "X-Pace-Can": can },
    expect: { status: 200, check: (data) => {
      const jpeg = bytesOf(data.picture);
      need(jpeg[0] === 0xff && jpeg[1] === 0xd8 && jpeg[2] === 0xff, "not a JPEG");
      return `JPEG, ${jpeg.length} bytes`;
    } },
  });
  await step("token cert-list", "GET", jcop + "cert-list", {
    expect: { status: 200, check: (data) => {
      for (const kind of ["authenticationCertificate", "nonRepudiationCertificate", "encryptionCertificate"]) {
        const first = data[kind].certificates[0];
        need(bytesOf(first.certificate)[0] === 0x30 && first.certificateType === "X509" && typeof first.id === "string",
             `${kind}: ${JSON.stringify(Object.keys(first))}`);
      }
      return "3 kinds, DER, with certificateType and id";
    } },
  });
  await step("error: no PACE header", "GET", luxeid + "biometric", { expect: { status: 400, code: 113045 } });
  await step("error: no card", "GET", noCard + "biometric", { expect: { status: 417, code: 111 } });
  await step("error: unknown reader", "GET", "/v3/readers/0000000000000000", { expect: { status: 404, code: 701121 } });
  await step("error: no marker", "GET", "/v3/readers", { headers: {}, expect: { status: 404, empty: true } });
  await step("unknown key ignored", "POST", "/encrypt", {
    headers: {}, body: { data: "1234", comment: "not read" },
    expect: { status: 200, check: (data) => { need(bytesOf(data.data).length === 256, "not an RSA block"); return "256 bytes"; } },
  });
  await step("error: key given twice", "POST", "/encrypt",
             { headers: {}, rawBody: '{"data":"1234","data":"5678"}', expect: { status: 400, code: 106997 } });
  await step("error: unknown path", "GET", "/v3/no-such-route", { expect: { status: 404, empty: true } });
  await step("error: unreadable query", "GET", "/v3/readers?cardInserted=maybe",
             { expect: { status: 400, textStart: "Query deserialize error: " } });
  const verdict = document.getElementById("verdict");
  verdict.textContent = failures.length ? "FAIL: " + failures.join(" | ") : "PASS";
}

main().catch((e) => {
  document.getElementById("verdict").textContent = "FAIL: " + (e && e.message || e);
});

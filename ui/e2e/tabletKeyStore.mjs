// The tablet app's key store and screen lock, played by the test: a P-256 signing key that never
// leaves Node (as a hardware key never leaves the tablet), a screen lock whose answers the test
// scripts, and a record of every command in the order it came, so that a test can tell the page
// asked for the lock before it signed.

import { EventEmitter } from "node:events";
import { generateKeyPairSync, randomBytes, sign } from "node:crypto";

const newKey = () => generateKeyPairSync("ec", { namedCurve: "P-256" });

export class TabletKeyStore {
  /** Every command as it arrived: {command, reason}. */
  log = [];
  #key = newKey();
  #deviceId = `k${randomBytes(12).toString("base64url")}`;
  #lockAnswers = [];
  #forgeNext = false;
  #heard = new EventEmitter();

  /** The screen lock turns the next ask away with this failure code ("canceled", "lockout"). */
  refuseNext(code) {
    this.#lockAnswers.push(code);
  }

  /** The next signature is made with a key the computer never saw. */
  forgeNextSignature() {
    this.#forgeNext = true;
  }

  /** The reasons the page gave for its asks of the screen lock, in order. */
  asks() {
    return this.log.filter((entry) => entry.command === "authenticate").map((entry) => entry.reason);
  }

  /** Answers once the log holds `count` entries for `command`. */
  heard(command, count) {
    const enough = () => this.log.filter((entry) => entry.command === command).length >= count;
    if (enough()) return Promise.resolve();
    return new Promise((done) => {
      const check = () => {
        if (!enough()) return;
        this.#heard.off("entry", check);
        done();
      };
      this.#heard.on("entry", check);
    });
  }

  /** One command of the app's plug-in: {value} or {error: {code, message}}. */
  answer(command, args) {
    this.log.push({ command, reason: args?.reason ?? null });
    this.#heard.emit("entry");
    switch (command) {
      case "key_status":
        return { value: { supported: true, platform: "android", keys: { signing: true }, secureLockScreen: true, biometrics: true, biometryType: "fingerprint" } };
      case "ensure_keys":
        return { value: { deviceId: this.#deviceId, signing: { public: this.#key.publicKey.export({ type: "spki", format: "der" }).toString("base64"), level: "tee", userAuth: true, userAuthMissing: false } } };
      case "authenticate": {
        const refusal = this.#lockAnswers.shift();
        return refusal ? { error: { code: refusal, message: "" } } : { value: null };
      }
      case "sign_decision": {
        const key = this.#forgeNext ? newKey().privateKey : this.#key.privateKey;
        this.#forgeNext = false;
        const signature = sign("sha256", Buffer.from(args.data, "base64"), { key, dsaEncoding: "der" });
        return { value: { signature: signature.toString("base64"), decision: null } };
      }
      default:
        return { error: { code: "unsupported", message: `${command} is not in this key store` } };
    }
  }
}

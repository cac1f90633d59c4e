// A decision signed on the tablet only after the person passed the app lock for it; the
// signature prompt that follows takes them out of the page, so it runs without locking on return.

import { appLock } from "./tablet";

/** The signed text, or null when the person did not pass the lock. */
export async function signAfterLock(reason: string, sign: () => Promise<string>): Promise<string | null> {
  if (!(await appLock.confirm(reason))) return null;
  return appLock.during(sign);
}

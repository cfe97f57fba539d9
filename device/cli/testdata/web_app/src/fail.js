// Fails on purpose: the host must report this file and line.
export function explode(why) {
  throw new Error('exploded: ' + why);
}

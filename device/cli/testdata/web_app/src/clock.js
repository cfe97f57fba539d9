// Host time since the start, in whole milliseconds.
export class Clock {
  constructor() {
    this.start = performance.now();
  }
  elapsed() {
    return Math.round(performance.now() - this.start);
  }
}

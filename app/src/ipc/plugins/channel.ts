// A progress channel for a plugin command: the program sends the channel's messages as events
// named "channel:<id>"; the command receives the id as its argument.
import { addListener } from '../bridge';

export class Channel<T> {
  readonly id = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  private readonly stop: () => void;

  constructor(onmessage: (message: T) => void) {
    this.stop = addListener<T>(`channel:${this.id}`, (m) => onmessage(m.payload));
  }

  close(): void {
    this.stop();
  }
}

import type { TransportAction, TransportCommand, TransportResult } from "../control/controlRecords";
import { actionNames, commandPending, outcomeNames } from "./texts";

// The transport commands this page sent and what became of them, newest first, for the line
// under the buttons. Only what a user pressed recently is kept: older answers are dropped.

export interface CommandLine {
  id: string;
  action: TransportAction;
  text: string;
  done: boolean;
  failed: boolean;
}

export class CommandTracker {
  static readonly kept = 16;
  private lines: CommandLine[] = [];

  constructor(private readonly newID: () => string) {}

  /** A command to send; remembered as pending. */
  make(action: TransportAction, fields: { seconds?: number; endSeconds?: number } = {}): TransportCommand {
    const command: TransportCommand = { id: this.newID(), action, ...fields };
    this.lines.unshift({ id: command.id, action, text: `${actionNames[action]}: ${commandPending}`, done: false, failed: false });
    this.lines.length = Math.min(this.lines.length, CommandTracker.kept);
    return command;
  }

  /** False when the result answers nothing this page is waiting for. */
  resolve(result: TransportResult): boolean {
    const line = this.lines.find((l) => l.id === result.id && !l.done);
    if (line === undefined) return false;
    line.done = true;
    line.failed = result.outcome !== "done";
    line.text = `${actionNames[line.action]}: ${outcomeNames[result.outcome]}`;
    return true;
  }

  /** The newest `n` lines. */
  latest(n: number): readonly CommandLine[] {
    return this.lines.slice(0, Math.max(0, n));
  }
}

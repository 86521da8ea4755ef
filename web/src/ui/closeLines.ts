import { describeCloseReason, type CloseReason } from "../net/peerConnectionTypes";
import { describeRelayClose, type RelayCloseReason } from "../net/relayClose";

// Why a connection ended, as one Japanese line for the user and the library's English words
// beside it (what a developer or a support answer needs).

export interface CloseLine {
  line: string;
  detail: string;
}

/** Why the page itself ended a pairing. */
export type PageRefusal = "codesDiffer" | "notThePlugIn" | "otherDevice";

export function refusalLine(refusal: PageRefusal, peerDeviceID?: string): CloseLine {
  switch (refusal) {
    case "codesDiffer":
      return { line: "番号が一致しないため、つなぎませんでした（鍵は保存していません）", detail: "the codes differ: not paired, no key kept" };
    case "notThePlugIn":
      return {
        line: "このプラグインとはペアリング済みですが、保存した鍵を証明できませんでした。別のプログラムがなりすましているおそれがあります。プラグイン側で鍵を消したときだけ「もう一度ペアリング」を押してください",
        detail: `paired with ${peerDeviceID ?? "this plug-in"}, but it did not prove the stored key`,
      };
    case "otherDevice":
      return { line: "選んだものとは別のプラグインが応答したため、切断しました", detail: `answered as ${peerDeviceID ?? "another device"}` };
  }
}

/**
 * The line for a closed connection. The relay's reason, when there is one, says more than the
 * connection's (which only hears that its stream ended or broke). `codeShown`: a code was on
 * the screen, so a time-out means nobody confirmed it.
 */
export function closeLine(reason: CloseReason, relay: RelayCloseReason | undefined, codeShown: boolean): CloseLine {
  const detail = relay !== undefined && relay.kind !== "closedByPage" ? `${describeCloseReason(reason)} — ${describeRelayClose(relay)}` : describeCloseReason(reason);
  const fromRelay = relay === undefined ? undefined : relayLine(relay);
  if (fromRelay !== undefined && (reason.kind === "network" || reason.kind === "peerClosed")) return { line: fromRelay, detail };
  return { line: peerLine(reason, codeShown), detail };
}

function peerLine(reason: CloseReason, codeShown: boolean): string {
  switch (reason.kind) {
    case "rejected":
      return "プラグインの画面で「一致しない」が選ばれました。つながっていません";
    case "timedOut":
      return codeShown
        ? "確認が時間切れになりました。もう一度つないで、プラグインの画面で「一致」を押してください"
        : "プラグインが応答しません（KALDRO Monitor ではないかもしれません）";
    case "peerClosed":
      return "プラグインが接続を終えました";
    case "silent":
      return "プラグインからの応答が途絶えました";
    case "protocolError":
      return `プラグインとのやり取りが合いません（${reason.text}）`;
    case "network":
      return `ネットワークを確認してください（${reason.text}）`;
    case "localNetworkDenied":
      return "ローカルネットワークへの接続が許可されていません";
    case "cancelled":
      return "切断しました";
  }
}

function relayLine(reason: RelayCloseReason): string | undefined {
  switch (reason.kind) {
    case "instanceGone":
      return "プラグインが見つかりません（閉じられたか、Logic が止まりました）";
    case "instanceClosed":
      return "プラグインが接続を終えました";
    case "limitBroken":
      return `KALDRO が接続を切りました（${reason.text || "上限を超えました"}）`;
    case "tooManyPages":
      return "KALDRO がほかのページでふさがっています。しばらくしてからもう一度つないでください";
    case "normal":
      return "KALDRO が接続を終えました";
    case "badRelayMessage":
      return "KALDRO から読めないメッセージが届きました";
    case "lost":
      return `KALDRO との接続が切れました（${reason.code}）`;
    case "closedByPage":
      return undefined;
  }
}

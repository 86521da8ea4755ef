import type { TransportAction, TransportOutcome } from "../control/controlRecords";
import type { MonitorMode } from "../receive/monitorMode";

// Every Japanese text the page shows, in one place; the pairing and status words are the
// plug-in panel's own, so both screens read alike.

export const texts = {
  instancesTitle: "プラグインを選ぶ",
  instancesRefresh: "更新",
  instancesLoading: "探しています…",
  instancesEmpty: "動いているプラグインがありません。Logic で KALDRO Monitor を挿してから「更新」を押してください。",
  instancesFailed: (why: string) => `プラグインの一覧を読めません（${why}）`,
  instanceNotAnnounced: "準備中",
  pageNameLabel: "この端末の名前",
  pageNameHint: "プラグインの画面にこの名前が出ます。",
  pageNameSave: "保存",

  connecting: "接続しています…",
  pairingTitle: "確認待ち",
  pairingAsks: (name: string) => `${name} が接続を求めています`,
  codeLabel: "確認の番号",
  codeQuestion: "プラグインの画面と同じ番号ですか？",
  codeSame: "一致",
  codeDifferent: "一致しない",
  codeAnsweredWaiting: "プラグインの画面で「一致」が押されるのを待っています",
  codeHostAccepted: "プラグインの画面で「一致」が押されました。この画面でも番号を確かめてください",
  nextTimeNoCode: "次回からは番号なしで自動でつながります。",
  keySaveFailed: "鍵を保存できませんでした。次回も番号の確認が要ります。",

  connected: "接続中",
  tapToListen: "タップして聴く",
  waitingForStream: "音声の準備中…",
  audioFailed: (why: string) => `音を出せません（${why}）`,
  disconnect: "切断",
  backToList: "一覧へ戻る",
  retry: "もう一度つなぐ",
  repair: "もう一度ペアリング",

  playing: "再生中",
  stopped: "停止中",
  play: "再生",
  stop: "停止",
  loop: "ループ",
  noSong: "曲の情報はまだありません",
  waveformHint: "波形をタップすると、その位置へ移動します",
  modeTitle: "聴き方",
  levelTitle: "レベル",
  bufferLabel: "バッファ",
  roundTripLabel: "通信の往復",
  securityLabel: "セキュリティ",
  // Security version 2 encrypts the audio and the control connection; version 1 only authenticates.
  securityValue: (version: number) => (version >= 2 ? `v${version} 暗号化` : `v${version} 暗号化なし`),
  tempoUnit: "BPM",
  receiverFailed: (why: string) => `音声が届きません（${why}）`,
} as const;

export const modeNames: Record<MonitorMode, string> = { stereo: "ステレオ", mono: "モノ", left: "左だけ", right: "右だけ" };

export const actionNames: Record<TransportAction, string> = {
  play: "再生",
  stop: "停止",
  seek: "移動",
  overview: "波形",
  loop: "ループ範囲",
  loopOn: "ループ オン",
  loopOff: "ループ オフ",
  solo: "ソロ",
  clearSolo: "ソロ解除",
};

export const outcomeNames: Record<TransportOutcome, string> = {
  done: "できました",
  notTrusted: "接続が確認されていません",
  logicNotRunning: "Logic が動いていません",
  noProjectOpen: "プロジェクトが開いていません",
  lcdNotFound: "Logic の LCD が見つかりません",
  timeNotShown: "Logic に時間が表示されていません",
  notApplied: "反映されませんでした",
  appNotResponding: "Mac の KALDRO が応答しません",
  cycleOn: "サイクルがオンのためできません",
  bounceFailed: "書き出せませんでした",
  locatorsNotShown: "ロケータが表示されていません",
  trackNotFound: "トラックが見つかりません",
  typing: "Logic で文字の入力中です",
  logicNotFront: "Logic が前面にありません",
  inspectorHidden: "インスペクタが隠れています",
};

export const commandPending = "送信中…";

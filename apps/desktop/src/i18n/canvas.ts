// The canvas view's texts in the four languages side by side, laid into each dictionary, and the
// canvas pipeline's sentences the view shows, in the three other languages.
import { READ_ONLY } from '../canvas/access';
import type { Locale } from './locale';

type Texts = { zh: string; en: string; ja: string; ko: string };

const KEYS = {
  'canvas.tab': { zh: '画布', en: 'Canvas', ja: 'キャンバス', ko: '캔버스' },
  'canvas.boards': { zh: '画布', en: 'Boards', ja: 'ボード', ko: '보드' },
  'canvas.new': { zh: '新建画布', en: 'New board', ja: '新しいボード', ko: '새 보드' },
  'canvas.titleField': { zh: '画布标题', en: 'Board title', ja: 'ボードのタイトル', ko: '보드 제목' },
  'canvas.empty': { zh: '还没有画布。新建一个，把照片摆上去。', en: 'No boards yet. Create one and lay out photos on it.', ja: 'ボードはまだありません。作成して写真を並べましょう。', ko: '아직 보드가 없습니다. 하나 만들어 사진을 배치하세요.' },
  'canvas.pick': { zh: '选择一个画布，或新建一个。', en: 'Choose a board, or create a new one.', ja: 'ボードを選ぶか、新しく作成してください。', ko: '보드를 고르거나 새로 만드세요.' },
  'canvas.revision': { zh: '版本 {revision}', en: 'Revision {revision}', ja: 'リビジョン {revision}', ko: '리비전 {revision}' },
  'canvas.state.draft': { zh: '草稿', en: 'Draft', ja: '下書き', ko: '초안' },
  'canvas.state.official': { zh: '正式', en: 'Official', ja: '正式', ko: '정식' },
  'canvas.state.frozen': { zh: '已冻结', en: 'Frozen', ja: '凍結', ko: '동결됨' },
  'canvas.agentDraft': { zh: 'AI 草案', en: 'AI draft', ja: 'AI 下書き', ko: 'AI 초안' },
  'canvas.tool.select': { zh: '选择', en: 'Select', ja: '選択', ko: '선택' },
  'canvas.tool.text': { zh: '文字', en: 'Text', ja: 'テキスト', ko: '텍스트' },
  'canvas.tool.sticky': { zh: '便签', en: 'Sticky note', ja: '付箋', ko: '메모' },
  'canvas.tool.shape': { zh: '形状', en: 'Shape', ja: '図形', ko: '도형' },
  'canvas.tool.reference': { zh: '参考', en: 'Reference', ja: '参考資料', ko: '참고 자료' },
  'canvas.tool.arrow': { zh: '箭头', en: 'Arrow', ja: '矢印', ko: '화살표' },
  'canvas.tool.ink': { zh: '笔迹', en: 'Ink', ja: 'ペン', ko: '펜' },
  'canvas.tool.comment': { zh: '评论', en: 'Comment', ja: 'コメント', ko: '댓글' },
  'canvas.placePhotos': { zh: '放置照片', en: 'Place photos', ja: '写真を配置', ko: '사진 배치' },
  'canvas.undo': { zh: '撤销', en: 'Undo', ja: '元に戻す', ko: '실행 취소' },
  'canvas.redo': { zh: '重做', en: 'Redo', ja: 'やり直す', ko: '다시 실행' },
  'canvas.zoomIn': { zh: '放大', en: 'Zoom in', ja: '拡大', ko: '확대' },
  'canvas.zoomOut': { zh: '缩小', en: 'Zoom out', ja: '縮小', ko: '축소' },
  'canvas.fit': { zh: '适合画面', en: 'Fit to screen', ja: '画面に合わせる', ko: '화면에 맞춤' },
  'canvas.lock': { zh: '锁定', en: 'Lock', ja: 'ロック', ko: '잠금' },
  'canvas.unlock': { zh: '解锁', en: 'Unlock', ja: 'ロック解除', ko: '잠금 해제' },
  'canvas.group': { zh: '分组', en: 'Group', ja: 'グループ化', ko: '그룹' },
  'canvas.partsSent': {
    zh: '这次修改分 {total} 次提交，已保存前 {sent} 次，其余没有提交。',
    en: 'This change went in {total} parts: the first {sent} were saved, the rest were not sent.',
    ja: 'この変更は {total} 回に分けて送られ、最初の {sent} 回は保存されました。残りは送られていません。',
    ko: '이 변경은 {total}번에 나누어 보냈고, 처음 {sent}번은 저장되었으며 나머지는 보내지 않았습니다.',
  },
  'canvas.groupLimit': {
    zh: '一个分组最多 {max} 个节点，请少选一些再分组。',
    en: 'A group holds at most {max} nodes. Select fewer and group again.',
    ja: '1 つのグループに入れられるノードは最大 {max} 個です。選択を減らしてからグループ化してください。',
    ko: '한 그룹에는 노드를 최대 {max}개까지 넣을 수 있습니다. 선택을 줄인 뒤 다시 묶으세요.',
  },
  'canvas.groupLabel': { zh: '分组标签', en: 'Group label', ja: 'グループ名', ko: '그룹 이름' },
  'canvas.delete': { zh: '删除', en: 'Delete', ja: '削除', ko: '삭제' },
  'canvas.confirmPending': { zh: '确认上次操作', en: 'Confirm last change', ja: '前回の操作を確認', ko: '지난 작업 확인' },
  'canvas.pendingNote': {
    zh: '上次画布操作尚未确认，还没有写入画布。',
    en: 'The last board change is not confirmed yet and is not on the board.',
    ja: '前回のボード操作はまだ確認されておらず、ボードに反映されていません。',
    ko: '지난 보드 작업이 아직 확인되지 않아 보드에 반영되지 않았습니다.',
  },
  'canvas.refusedNewer': {
    zh: '画布已在别处更新，这次操作没有保存。现在显示的是最新的画布。',
    en: 'The board was changed elsewhere, so this change was not saved. The latest board is shown now.',
    ja: 'ボードが別の場所で更新されたため、この操作は保存されませんでした。最新のボードを表示しています。',
    ko: '보드가 다른 곳에서 바뀌어 이 작업은 저장되지 않았습니다. 지금은 최신 보드가 보입니다.',
  },
  'canvas.refusedShared': {
    zh: '项目正在共享或已共享，本机不能再修改画布，这次操作没有保存。',
    en: 'The project is being shared or is shared, so its boards can no longer be changed here; this change was not saved.',
    ja: 'プロジェクトは共有中または共有済みのため、ここではボードを変更できません。この操作は保存されませんでした。',
    ko: '프로젝트가 공유 중이거나 공유되어 여기서는 보드를 바꿀 수 없습니다. 이 작업은 저장되지 않았습니다.',
  },
  'canvas.heldBehind': {
    zh: '这次操作排在尚未确认的上次操作之后，确认后会接着发送。',
    en: 'This change waits behind the last one, which is not confirmed yet; it is sent once that one is.',
    ja: 'この操作は未確認の前回の操作の後ろで待っています。前回が確認されると続けて送られます。',
    ko: '이 작업은 아직 확인되지 않은 지난 작업 뒤에서 기다립니다. 그 작업이 확인되면 이어서 보냅니다.',
  },
  'canvas.heldNotSent': {
    zh: '这次操作排在上次操作之后，上次操作没有保存，这次也还没有发送。',
    en: 'This change waited behind the last one, which was not saved; it has not been sent yet.',
    ja: 'この操作は前回の操作の後ろで待っていましたが、前回は保存されず、この操作もまだ送られていません。',
    ko: '이 작업은 지난 작업 뒤에서 기다렸지만 지난 작업이 저장되지 않아 아직 보내지 않았습니다.',
  },
  'canvas.redoRefused': { zh: '在最新画布上重做', en: 'Redo on the latest board', ja: '最新のボードでやり直す', ko: '최신 보드에서 다시 하기' },
  'canvas.dropRefused': { zh: '放弃这次操作', en: 'Give this change up', ja: 'この操作を破棄', ko: '이 작업 버리기' },
  'canvas.adopt': { zh: '采纳草案', en: 'Adopt draft', ja: '下書きを採用', ko: '초안 채택' },
  'canvas.comments': { zh: '评论', en: 'Comments', ja: 'コメント', ko: '댓글' },
  'canvas.collapse': { zh: '收起「{column}」', en: 'Collapse “{column}”', ja: '「{column}」をたたむ', ko: '“{column}” 접기' },
  'canvas.expand': { zh: '展开「{column}」', en: 'Expand “{column}”', ja: '「{column}」を開く', ko: '“{column}” 펼치기' },
  'canvas.inspector': { zh: '照片详情', en: 'Photo details', ja: '写真の詳細', ko: '사진 상세' },
  'canvas.noComments': { zh: '还没有评论。', en: 'No comments yet.', ja: 'コメントはまだありません。', ko: '아직 댓글이 없습니다.' },
  'canvas.resolve': { zh: '解决', en: 'Resolve', ja: '解決', ko: '해결' },
  'canvas.reopen': { zh: '重新打开', en: 'Reopen', ja: '再開', ko: '다시 열기' },
  'canvas.resolved': { zh: '已解决', en: 'Resolved', ja: '解決済み', ko: '해결됨' },
  'canvas.textField': { zh: '文字内容', en: 'Text', ja: 'テキスト', ko: '텍스트' },
  'canvas.commentField': { zh: '评论内容', en: 'Comment', ja: 'コメント', ko: '댓글' },
  'canvas.arrowHint': { zh: '从一个节点拖到另一个节点，或先后点击两个节点。', en: 'Drag from one node to another, or click two nodes in turn.', ja: 'ノードから別のノードへドラッグするか、2 つのノードを順にクリックします。', ko: '한 노드에서 다른 노드로 끌거나 두 노드를 차례로 클릭하세요.' },
  'canvas.reference.kind': { zh: '类型', en: 'Kind', ja: '種類', ko: '종류' },
  'canvas.reference.link': { zh: '链接', en: 'Link', ja: 'リンク', ko: '링크' },
  'canvas.reference.note': { zh: '笔记', en: 'Note', ja: 'メモ', ko: '노트' },
  'canvas.reference.title': { zh: '标题', en: 'Title', ja: 'タイトル', ko: '제목' },
  'canvas.reference.url': { zh: '网址', en: 'URL', ja: 'URL', ko: 'URL' },
  'canvas.reference.author': { zh: '作者', en: 'Author', ja: '著者', ko: '저자' },
  'canvas.reference.source': { zh: '来源', en: 'Source', ja: '出典', ko: '출처' },
  'canvas.reference.add': { zh: '添加参考', en: 'Add reference', ja: '参考資料を追加', ko: '참고 자료 추가' },
  'canvas.create': { zh: '创建', en: 'Create', ja: '作成', ko: '만들기' },
} as const satisfies Record<string, Texts>;

export type CanvasKey = keyof typeof KEYS;

export function canvasKeys(locale: Locale): Record<CanvasKey, string> {
  return Object.fromEntries(Object.entries(KEYS).map(([k, v]) => [k, v[locale]])) as Record<CanvasKey, string>;
}

/** Sentences of the canvas pipeline and of the view that reach the photographer. */
const SENTENCES: Record<string, Omit<Texts, 'zh'>> = {
  [READ_ONLY]: {
    en: 'This board cannot be edited for now. Adopt the draft or open an editable version first.',
    ja: 'このボードは今は編集できません。下書きを採用するか、編集できる版を開いてください。',
    ko: '이 보드는 지금 편집할 수 없습니다. 먼저 초안을 채택하거나 편집 가능한 버전을 여세요.',
  },
  '画布已更新，请刷新后重新操作': {
    en: 'The board has changed. It has been read again; please make the change once more.',
    ja: 'ボードが更新されました。読み直したので、もう一度操作してください。',
    ko: '보드가 변경되었습니다. 다시 읽었으니 작업을 한 번 더 해 주세요.',
  },
  '已有同名画布，请使用其他名称': {
    en: 'A board with this title exists already. Please choose another title.',
    ja: '同じ名前のボードがあります。別の名前にしてください。',
    ko: '같은 이름의 보드가 이미 있습니다. 다른 이름을 쓰세요.',
  },
  '画布标题须为 1–200 字符': {
    en: 'A board title has 1–200 characters.',
    ja: 'ボードのタイトルは 1–200 文字です。',
    ko: '보드 제목은 1–200자입니다.',
  },
};

export function canvasSentences(locale: Exclude<Locale, 'zh'>): Record<string, string> {
  return Object.fromEntries(Object.entries(SENTENCES).map(([k, v]) => [k, v[locale]]));
}

export const CANVAS_SENTENCES = Object.keys(SENTENCES);

// Boards for the scripted core: just enough of the canvas commands (boards, nodes, comments,
// revisions, replays of a command id, board undo and redo) to drive the canvas view in a browser.
// The real behaviour is tested against the headless harness.
import { randomUUID } from 'node:crypto';

const now = () => new Date().toISOString().replace('Z', '+00:00');
const clone = (v) => structuredClone(v);
const fail = (code, message, currentRevision) => ({ code, message, retriable: code === 'REVISION_CONFLICT', ...(currentRevision !== undefined ? { currentRevision } : {}) });

export class FakeCanvas {
  constructor(core) {
    this.core = core;
    this.boards = new Map();
    this.receipts = new Map();
  }

  handles(cmd) {
    return cmd.startsWith('canvas_');
  }

  handle(cmd, args) {
    switch (cmd) {
      case 'canvas_list_boards':
        return [...this.boards.values()].filter((b) => b.board.project_id === args.projectId).map((b) => clone(b.board));
      case 'canvas_snapshot': {
        const b = this.boards.get(args.boardId);
        if (!b || b.board.project_id !== args.projectId) throw fail('NOT_FOUND', '画布不存在');
        return this.snapshot(b);
      }
      case 'canvas_photo_tile': {
        // every tile shows the photo's preview: enough to see that tiles are drawn
        const photo = this.core.projects.get(args.projectId)?.photos.find((p) => p.id === args.assetId);
        if (!photo) throw fail('NOT_FOUND', '画布资产不属于此项目');
        return { path: photo.previewPath, width: 256, height: 256 };
      }
      case 'canvas_execute':
        return this.execute(args.request);
      // a draft made here has no source board: nothing to compare or discuss yet
      case 'canvas_comparison': {
        const b = this.boards.get(args.boardId);
        if (!b || b.board.project_id !== args.projectId || b.board.owning_task_id === null) throw fail('NOT_FOUND', '画布方案不存在');
        return clone({ draft: b.board, sourceBoardId: null, sourceRevision: null, currentSourceRevision: null, sourceChanged: false, baselineNodes: [], changes: [], photoSources: [], draftNodes: b.nodes, currentSourceNodes: [] });
      }
      case 'canvas_editorial_discussion':
        return { draftId: args.draftId, draftRevision: args.revision, cursor: 0, messages: [], totalMessages: 0, eventCount: 0, nextOffset: null };
      case 'canvas_editorial_revision_context':
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  }

  snapshot(b) {
    const nodes = b.nodes.filter((n) => n.visible).sort((x, y) => x.zOrder - y.zOrder);
    const assets = [...new Set(nodes.filter((n) => n.nodeType === 'photo').map((n) => n.assetId))];
    const project = this.core.projects.get(b.board.project_id);
    const photoSources = assets.map((id) => {
      const p = project.photos.find((ph) => ph.id === id);
      return { assetId: id, thumbnailPath: p.thumbnailPath, width: p.width, height: p.height };
    });
    return clone({ board: b.board, nodes, annotations: b.annotations.filter((a) => a.visible !== false).map(({ visible, ...a }) => a), photoSources });
  }

  execute(r) {
    const key = r.commandId;
    const text = JSON.stringify(r);
    if (this.receipts.has(key)) {
      const seen = this.receipts.get(key);
      if (seen.text !== text) throw fail('IDEMPOTENCY_CONFLICT', '无法确认这次操作，请重新打开画布后重试');
      return clone(seen.receipt);
    }
    const first = r.operations[0].action;
    let b = this.boards.get(r.boardId);
    if (first.type === 'CreateBoard') {
      const title = first.data.title.trim();
      if ([...this.boards.values()].some((x) => x.board.project_id === r.projectId && x.board.title === title)) throw fail('CONFLICT', '已有同名画布，请使用其他名称');
      b = { board: { id: r.boardId, project_id: r.projectId, title, state: 'draft', owning_task_id: null, revision: 0, created_at: now(), updated_at: now() }, nodes: [], annotations: [], undo: [], redo: [] };
    } else {
      if (!b || b.board.project_id !== r.projectId) throw fail('NOT_FOUND', '画布不存在');
    }
    const base = b.board.revision;
    if (r.baseRevision !== base) throw fail('REVISION_CONFLICT', '画布已更新，请刷新后重新操作', base);
    if (b.board.owning_task_id !== null && first.type !== 'AdoptBoard') throw fail('PERMISSION_DENIED', '此画布暂不可编辑，请先采纳草案或打开可编辑版本');
    const before = clone({ nodes: b.nodes, annotations: b.annotations });
    const work = clone(b);
    const results = [];
    let changed = false;
    let logged = false;
    for (const op of r.operations) {
      const [value, ch, log] = this.apply(work, r, op);
      results.push(value);
      changed ||= ch;
      logged ||= log;
    }
    if (first.type === 'CreateBoard') this.boards.set(r.boardId, work);
    else Object.assign(b, work);
    const board = this.boards.get(r.boardId);
    if (logged) {
      board.undo.push(before);
      board.redo = [];
    }
    if (changed) board.board.revision = first.type === 'CreateBoard' ? 1 : base + 1;
    const receipt = { commandId: r.commandId, projectId: r.projectId, boardId: r.boardId, baseRevision: base, revision: board.board.revision, changed, results };
    this.receipts.set(key, { text, receipt });
    return clone(receipt);
  }

  apply(b, r, op) {
    const d = op.action.data;
    const node = (id) => b.nodes.find((n) => n.id === id && n.visible);
    const add = (over) => {
      const z = b.nodes.reduce((m, n) => Math.max(m, n.zOrder), 0) + 1;
      const n = {
        id: op.opId, boardId: r.boardId, nodeType: 'text', x: 0, y: 0, width: 0, height: 0, rotation: 0, zOrder: z, assetId: null, renditionRef: null,
        contentJson: null, styleJson: null, childrenJson: null, locked: false, visible: true, createdAt: now(), updatedAt: now(), ...over,
      };
      b.nodes.push(n);
      return [clone(n), true, true];
    };
    switch (op.action.type) {
      case 'CreateBoard':
        return [clone({ ...b.board, revision: 1 }), true, false];
      case 'PlacePhoto':
        return add({ nodeType: 'photo', x: d.x, y: d.y, width: d.width, height: d.height, assetId: d.assetId });
      case 'AddText':
        return add({ nodeType: d.nodeType, x: d.x, y: d.y, width: d.width, height: d.height, contentJson: JSON.stringify({ text: d.content }), styleJson: d.color ? JSON.stringify({ color: d.color }) : null });
      case 'AddReference':
        return add({ nodeType: 'reference', x: d.x, y: d.y, width: d.width, height: d.height, contentJson: JSON.stringify({ author: d.author ?? null, content: d.content ?? null, kind: d.kind, license: null, source: d.source ?? null, title: d.title, url: d.url ?? null }) });
      case 'AddArrow':
        return add({ nodeType: 'arrow', childrenJson: JSON.stringify([d.fromNodeId, d.toNodeId]) });
      case 'AddInk':
        return add({ nodeType: 'ink', x: d.x, y: d.y, width: d.width, height: d.height, contentJson: JSON.stringify({ points: d.points }), styleJson: JSON.stringify({ color: d.color ?? '#ff6b6b', strokeWidth: d.strokeWidth ?? 2 }) });
      case 'GroupNodes': {
        const ms = d.nodeIds.map(node);
        const x = Math.min(...ms.map((n) => n.x));
        const y = Math.min(...ms.map((n) => n.y));
        return add({ nodeType: 'group', x, y, width: Math.max(...ms.map((n) => n.x + n.width)) - x, height: Math.max(...ms.map((n) => n.y + n.height)) - y, contentJson: JSON.stringify({ label: d.label }), childrenJson: JSON.stringify(d.nodeIds) });
      }
      case 'MoveNodes':
        for (const id of d.nodeIds) {
          const n = node(id);
          if (!n || n.locked) throw fail('NOT_FOUND', `节点 ${id} 不存在、已锁定或不属于此项目`);
          n.x += d.dx;
          n.y += d.dy;
        }
        return [null, true, true];
      case 'ResizeNode': {
        const n = node(d.nodeId);
        if (!n || n.locked) throw fail('NOT_FOUND', '节点不存在或已锁定');
        if (d.width < 20 || d.height < 20 || d.width > 10000 || d.height > 10000) throw fail('VALIDATION_ERROR', '尺寸须在 20–10000 之间');
        n.width = d.width;
        n.height = d.height;
        return [null, true, true];
      }
      case 'SetNodeText': {
        const n = node(d.nodeId);
        if (!n || n.locked) throw fail('NOT_FOUND', '节点不存在、已锁定或不是文字节点');
        n.contentJson = JSON.stringify({ text: d.text });
        return [null, true, true];
      }
      case 'SetNodeLocked': {
        const n = node(d.nodeId);
        if (!n) throw fail('NOT_FOUND', '节点不存在');
        if (n.locked === d.locked) return [null, false, false];
        n.locked = d.locked;
        return [null, true, true];
      }
      case 'DeleteNode': {
        const n = node(d.nodeId);
        if (!n || n.locked) throw fail('NOT_FOUND', '节点不存在');
        n.visible = false;
        return [null, true, true];
      }
      case 'AddAnnotation': {
        const a = { id: op.opId, boardId: r.boardId, anchorType: 'board', x: d.x, y: d.y, nodeId: null, nx: null, ny: null, author: '', body: d.body.trim(), resolved: false, createdAt: now(), visible: true };
        b.annotations.push(a);
        const { visible, ...shown } = a;
        return [clone(shown), true, true];
      }
      case 'ResolveAnnotation': {
        const a = b.annotations.find((x) => x.id === d.annotationId && x.visible);
        if (!a) throw fail('NOT_FOUND', '评论不属于此画布');
        if (a.resolved === d.resolved) return [null, false, false];
        a.resolved = d.resolved;
        return [null, true, true];
      }
      case 'Undo':
      case 'Redo': {
        const [from, to] = op.action.type === 'Undo' ? [b.undo, b.redo] : [b.redo, b.undo];
        const state = from.pop();
        if (!state) return [false, false, false];
        to.push(clone({ nodes: b.nodes, annotations: b.annotations }));
        b.nodes = state.nodes;
        b.annotations = state.annotations;
        return [true, true, false];
      }
      case 'AdoptBoard':
        b.board.owning_task_id = null;
        b.board.state = 'official';
        return [null, true, false];
      default:
        throw fail('NOT_IMPLEMENTED', '此功能暂不可用。');
    }
  }

  /** A board made by an agent task, for the read-only case. */
  addDraft(projectId, title) {
    const id = randomUUID();
    this.boards.set(id, { board: { id, project_id: projectId, title, state: 'draft', owning_task_id: randomUUID(), revision: 1, created_at: now(), updated_at: now() }, nodes: [], annotations: [], undo: [], redo: [] });
    return id;
  }
}

// The minimal interface shipped until the full web interface is built: lists the projects
// through the native core's "list_projects" command.
const core = window.__HALVESTA__;
const status = document.getElementById('status');
const list = document.getElementById('projects');

function show(projects) {
  list.replaceChildren();
  for (const project of projects) {
    const item = document.createElement('li');
    item.textContent = project.title;
    const count = document.createElement('span');
    count.className = 'count';
    count.textContent = `${(project.photos || []).length} 张照片`;
    item.append(count);
    list.append(item);
  }
  status.textContent = projects.length ? `${projects.length} 个项目` : '还没有项目';
}

async function load() {
  if (!core) {
    status.textContent = '本地核心不可用';
    return;
  }
  try {
    show(await core.invoke('list_projects', { compact: true }));
  } catch (error) {
    status.textContent = typeof error === 'string' ? error : (error && error.message) || '操作未完成，请重试。';
  }
}

load();
if (core) core.listen('project:changed', load).catch(() => {});

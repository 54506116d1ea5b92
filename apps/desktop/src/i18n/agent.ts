// The texts of the agent drawer in English, Japanese and Korean, looked up by their Chinese text.
// Answers, reasons and the cloud's own texts are shown as they came.

type Row = readonly [en: string, ja: string, ko: string];

const TEXTS: Record<string, Row> = {
  任务模式: ['Task mode', 'タスクモード', '작업 모드'],
  聊天模式: ['Chat mode', 'チャットモード', '채팅 모드'],
  发送: ['Send', '送信', '보내기'],
  目标: ['Goal', '目標', '목표'],
  消息: ['Message', 'メッセージ', '메시지'],
  '写下你想怎么选片，或想了解的问题': ['How should the photos be chosen, or what would you like to know?', 'どう選ぶか、または知りたいことを書いてください', '어떻게 고를지, 또는 궁금한 점을 적어 주세요'],
  目标张数: ['Number of photos', '目標枚数', '목표 장수'],
  只用选中的照片: ['Use only the selected photos', '選択した写真だけを使う', '선택한 사진만 사용'],
  时间上限: ['Time limit', '時間の上限', '시간 제한'],
  '{minutes} 分钟': ['{minutes} minutes', '{minutes} 分', '{minutes}분'],
  图像额度: ['Image quota', '画像の上限', '이미지 한도'],
  服务恢复后继续: ['Continue after the service recovers', 'サービス復旧後に続ける', '서비스 복구 후 계속'],
  精查所选照片: ['Inspect the selected photos in detail', '選択した写真を精査する', '선택한 사진 정밀 검토'],
  草案: ['Drafts', '下書き', '초안'],
  判断: ['Judgments', '判断', '판단'],
  精查照片: ['Inspected photos', '精査した写真', '정밀 검토한 사진'],
  参考: ['References', '参考', '참고'],
  暂停: ['Pause', '一時停止', '일시 정지'],
  继续: ['Continue', '続ける', '계속'],
  延长时间并继续: ['Extend the time and continue', '時間を延ばして続ける', '시간을 늘려 계속'],
  调整照片范围: ['Adjust the photo scope', '写真の範囲を調整', '사진 범위 조정'],
  取消任务: ['Cancel task', 'タスクを取り消す', '작업 취소'],
  结束本轮: ['Finish this round', 'このラウンドを終える', '이번 라운드 종료'],
  核对结果: ['Check the result', '結果を確認', '결과 확인'],
  // suggestions
  帮我选一组: ['Choose a set for me', '一組選んで', '한 세트 골라 줘'],
  比较相近照片: ['Compare similar photos', '似た写真を比べる', '비슷한 사진 비교'],
  整理作品顺序: ['Order the work', '作品の順序を整える', '작품 순서 정리'],
  '帮我选一组有连贯表达、避免重复的照片。': [
    'Choose a set of photos with a coherent expression and no repetition.',
    '表現に一貫性があり、重複のない写真を一組選んでください。',
    '표현이 이어지고 중복이 없는 사진 한 세트를 골라 주세요.',
  ],
  '比较相近照片，保留表达更明确的画面，并说明取舍理由。': [
    'Compare similar photos, keep the frames with the clearer expression and explain each choice.',
    '似た写真を比べ、表現のはっきりした画面を残し、取捨の理由を説明してください。',
    '비슷한 사진을 비교해 표현이 더 분명한 장면을 남기고, 선택한 이유를 설명해 주세요.',
  ],
  '从这组照片中选出作品序列，关注开场、节奏和收尾。': [
    'Choose a sequence from these photos, minding the opening, the rhythm and the ending.',
    'この写真から作品の流れを選び、導入・リズム・締めくくりに注意してください。',
    '이 사진들에서 작품 시퀀스를 골라 시작, 리듬, 마무리에 주의해 주세요.',
  ],
  // states
  排队中: ['Queued', '待機中', '대기 중'],
  准备中: ['Preparing', '準備中', '준비 중'],
  执行中: ['Running', '実行中', '실행 중'],
  等待答复: ['Waiting for your answer', '回答待ち', '답변 대기'],
  待审核: ['Ready for review', 'レビュー待ち', '검토 대기'],
  已完成: ['Completed', '完了', '완료'],
  已暂停: ['Paused', '一時停止中', '일시 정지됨'],
  项目已更新: ['Project updated', 'プロジェクトが更新されました', '프로젝트가 업데이트됨'],
  失败: ['Failed', '失敗', '실패'],
  已取消: ['Cancelled', '取り消し済み', '취소됨'],
  已中断: ['Interrupted', '中断', '중단됨'],
  // readiness and sending
  'AI 暂不可用：还没有模型服务的 API key': ['AI is not available yet: there is no API key for a model service', 'AI はまだ利用できません: モデルサービスの API キーがありません', 'AI를 아직 사용할 수 없습니다: 모델 서비스의 API 키가 없습니다'],
  '请在项目列表的“API key”栏保存模型服务的密钥，然后重新启动 Halvesta。': [
    'Store the model service\'s key in the “API key” field of the project list, then restart Halvesta.',
    'プロジェクト一覧の「API key」欄にモデルサービスのキーを保存し、Halvesta を再起動してください。',
    '프로젝트 목록의 “API key” 칸에 모델 서비스 키를 저장한 뒤 Halvesta를 다시 시작하세요.',
  ],
  '登录后即可委托任务和聊天。': ['Sign in to delegate tasks and chat.', 'サインインするとタスクの依頼とチャットができます。', '로그인하면 작업을 맡기고 채팅할 수 있습니다.'],
  'AI 暂不可用': ['AI is not available yet', 'AI はまだ利用できません', 'AI를 아직 사용할 수 없습니다'],
  '无法连接 AI 服务，请重试。': ['Cannot reach the AI service. Please try again.', 'AI サービスに接続できません。もう一度お試しください。', 'AI 서비스에 연결할 수 없습니다. 다시 시도해 주세요.'],
  'AI 服务暂不可用': ['The AI service is not available for now', 'AI サービスは現在利用できません', 'AI 서비스를 지금은 사용할 수 없습니다'],
  请先验证邮箱: ['Please verify your e-mail address first', '先にメールアドレスを確認してください', '먼저 이메일을 인증해 주세요'],
  'AI 额度已用完': ['The AI credits are used up', 'AI のクレジットを使い切りました', 'AI 크레딧을 모두 사용했습니다'],
  '请写下你想怎么选片，或想了解的问题。': [
    'Please write how the photos should be chosen, or what you would like to know.',
    'どう選ぶか、または知りたいことを書いてください。',
    '어떻게 고를지, 또는 궁금한 점을 적어 주세요.',
  ],
  '连接恢复暂不可用，请关闭该选项后发送。': [
    'Continuing after recovery is not available. Turn the option off and send again.',
    '復旧後の継続は利用できません。オプションをオフにして送信してください。',
    '복구 후 계속은 사용할 수 없습니다. 옵션을 끄고 보내 주세요.',
  ],
  '当前选择或服务不支持精查，请选择1–4张照片并核对图像额度。': [
    'Detail inspection is not possible with this selection or service. Select 1–4 photos and check the image quota.',
    'この選択またはサービスでは精査できません。1–4 枚を選び、画像の上限を確認してください。',
    '현재 선택이나 서비스로는 정밀 검토를 할 수 없습니다. 사진 1–4장을 선택하고 이미지 한도를 확인해 주세요.',
  ],
  'AI 已更新，请重新发送选片要求。': ['The AI has changed. Please send the request again.', 'AI が更新されました。もう一度依頼を送ってください。', 'AI가 바뀌었습니다. 요청을 다시 보내 주세요.'],
  // chat
  '这条回复因连接中断未能确认，服务可能已经记下这次请求。请先核对结果，不要重复发送。': [
    'The connection broke before this reply was confirmed; the service may already have the request. Check the result first and do not send it again.',
    '接続が切れたため、この返信は確認できませんでした。サービスは依頼を受け付けている可能性があります。結果を確認し、再送しないでください。',
    '연결이 끊겨 이 답변을 확인하지 못했습니다. 서비스가 이미 요청을 기록했을 수 있습니다. 먼저 결과를 확인하고 다시 보내지 마세요.',
  ],
  '服务端仍在处理这条回复，请稍后再核对。': [
    'The service is still working on this reply. Check again later.',
    'サービスはまだこの返信を処理しています。後でもう一度確認してください。',
    '서비스가 아직 이 답변을 처리하고 있습니다. 나중에 다시 확인해 주세요.',
  ],
  '服务端确认这条请求没有受理，文字已退回输入框。': [
    'The service confirmed that it did not take this request; the text is back in the input field.',
    'サービスはこの依頼を受け付けていないことを確認しました。文章は入力欄に戻しました。',
    '서비스가 이 요청을 받지 않았다고 확인했습니다. 글은 입력란으로 돌려놓았습니다.',
  ],
  '任务模式里有正在进行的任务，切回任务模式查看进度。': [
    'A task is under way in task mode; switch back to task mode to follow it.',
    'タスクモードで実行中のタスクがあります。タスクモードに戻って進み具合を確認してください。',
    '작업 모드에서 진행 중인 작업이 있습니다. 작업 모드로 돌아가 진행 상황을 확인하세요.',
  ],
  // the core's request refusals the drawer commonly shows
  '请先登录 Halvesta': ['Please sign in to Halvesta first', '先に Halvesta にサインインしてください', '먼저 Halvesta에 로그인해 주세요'],
  此项目已有正在执行的任务: ['A task is already running in this project', 'このプロジェクトでは既にタスクが実行中です', '이 프로젝트에서 이미 작업이 실행 중입니다'],
  任务请求失败: ['The task request failed', 'タスクの依頼に失敗しました', '작업 요청에 실패했습니다'],
  // an unanswered image analysis and the withdrawal of a queued one
  查询处理结果: ['Check what became of it', '処理結果を確認', '처리 결과 조회'],
  '{count} 张照片': ['{count} photos', '写真 {count} 枚', '사진 {count}장'],
  '照片分析结果尚未确认，可查询处理结果，不会重复发送照片': [
    'The photo analysis is not confirmed yet; you can check on it, and the photos will not be sent again',
    '写真の分析結果はまだ確認できていません。処理結果を確認できます。写真は再送しません',
    '사진 분석 결과가 아직 확인되지 않았습니다. 처리 결과를 조회할 수 있으며 사진은 다시 보내지 않습니다',
  ],
  服务仍在处理这次照片分析: ['The service is still working on this photo analysis', 'サービスはこの写真分析をまだ処理中です', '서비스가 아직 이 사진 분석을 처리 중입니다'],
  服务没有接受这次照片分析: ['The service did not accept this photo analysis', 'サービスはこの写真分析を受け付けませんでした', '서비스가 이 사진 분석을 받아들이지 않았습니다'],
  这次照片分析的结果已过期: ['The result of this photo analysis has expired', 'この写真分析の結果は期限切れです', '이 사진 분석 결과가 만료되었습니다'],
  '照片分析结果已找回，可继续本次任务': ['The photo analysis result was found; the task can continue', '写真分析の結果が見つかりました。このタスクを続けられます', '사진 분석 결과를 찾았습니다. 작업을 계속할 수 있습니다'],
  已从服务的排队中撤回照片分析: ['The photo analysis was withdrawn from the service queue', '写真分析をサービスの待ち行列から取り下げました', '사진 분석을 서비스 대기열에서 철회했습니다'],
  '照片分析已交给服务处理，未能撤回': ['The service had already taken the photo analysis; it could not be withdrawn', '写真分析はすでにサービスが受け取っていたため、取り下げられませんでした', '서비스가 이미 사진 분석을 받아 철회하지 못했습니다'],
  未能确认照片分析是否已撤回: ['Whether the photo analysis was withdrawn could not be confirmed', '写真分析を取り下げられたか確認できませんでした', '사진 분석이 철회되었는지 확인하지 못했습니다'],
  // what a task consulted, where its drafts came from, and continuing an earlier draft
  创作上下文: ['Earlier work', '過去の制作', '이전 작업'],
  知识: ['Knowledge', '知識', '지식'],
  记忆: ['Memory', '記憶', '기억'],
  画布方案: ['Board draft', 'ボード案', '보드 초안'],
  选片方案: ['Selection draft', '選定案', '선정 초안'],
  仅摘要: ['summary only', '要約のみ', '요약만'],
  未经核实: ['not verified', '未確認', '확인되지 않음'],
  有争议: ['disputed', '異論あり', '논란 있음'],
  没有取得来源: ['no source obtained', '出典を取得できませんでした', '출처를 얻지 못함'],
  读取后这条记忆已修改: ['this memory was changed after it was read', '読み込んだ後にこの記憶は変更されました', '읽은 뒤 이 기억이 바뀌었습니다'],
  读取时没有记录内容: ['its text was not recorded when read', '読み込んだときに内容が記録されていません', '읽을 때 내용이 기록되지 않았습니다'],
  这条记忆已不可用: ['this memory is no longer available', 'この記憶はもう利用できません', '이 기억은 더 이상 사용할 수 없습니다'],
  '模型读取 {count} 次': ['read by the model {count} times', 'モデルが {count} 回読み込み', '모델이 {count}번 읽음'],
  '检索 {count} 次': ['retrieved {count} times', '{count} 回検索', '{count}번 검색'],
  续接自: ['Continues', '続きの元', '이어받은 초안'],
  来源方案: ['Made from', '元の案', '원래 초안'],
  新方案: ['new draft', '新しい案', '새 초안'],
  修改这个方案: ['Revise this draft', 'この案を修正', '이 초안 수정'],
  正在续接: ['The next task continues', '次のタスクが続ける案', '다음 작업이 이어받을 초안'],
  不再续接: ['Do not continue it', '続けない', '이어받지 않기'],
};

function column(i: 0 | 1 | 2): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [zh, row] of Object.entries(TEXTS)) out[zh] = row[i];
  return out;
}

export const AGENT_SENTENCES = { en: column(0), ja: column(1), ko: column(2) };
